#include "common/blake3/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testing/hex.h"
#include "testing/netns.h"

namespace tessik::blake3 {
namespace {

// Inputs are bytes i % 251 of the given length, as in BLAKE3's published test vectors; each
// expected output is 128 bytes, so the extendable output crosses a block boundary too. The
// lengths sit on and around the block, chunk and tree boundaries.
struct Vector {
  size_t length;
  const char* hash;
  const char* keyed;
  const char* derived;
};

const Vector kVectors[] = {
    {0,
     "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333"
     "050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9"
     "ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26b18171a2f22a4b94822c701f10715"
     "3dba24918c4bae4d2945c20ece13387627d3b73cbf97b797d5e59948c7ef788f54372df45e45e4293c7dc18c1d411"
     "44a9758be58960856be1eabbe22c2653190de560ca3b2ac4aa692a9210694254c371e8",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d905630c8be290dfcf3e6842f13bdd"
     "d573c098c3f17361f1f206b8cad9d088aa4a3f746752c6b0ce6a83b0da81d59649257cdf8eb3e9f7d4998e41021fa"
     "c119deefb896224ac99f860011f73609e6e0e4540f93b273e56547dfd3aa1a035ba668"},
    {1,
     "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d1a5ff"
     "b86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3b9776ef8325f8329886ba42f07"
     "fb138bb502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba131e5f1351f3f1da78",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b6568c0490609413006fbd428eb3fd"
     "14e7756d90f73a4725fad147f7bf70fd61c4e0cf7074885e92b0e3f125978b4154986d4fb202a3f331a3fb6cf349a"
     "3a70e49990f98fe4289761c8602c4e6ab1138d31d3b62218078b2f3ba9a88e1d08d0dd",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c5827b91bf889b6b97c5477f535361"
     "caefca0b5d8c4746441c57617111933158950670f9aa8a05d791daae10ac683cbef8faf897c84e6114a59d2173c3f"
     "417023a35d6983f2c7dfa57e7fc559ad751dbfb9ffab39c2ef8c4aafebc9ae973a64f0"},
    {64,
     "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98fc9cc56cb831ffe33ea8e7e1d1df0"
     "9b26efd2767670066aa82d023b1dfe8ab1b2b7fbb5b97592d46ffe3e05a6a9b592e2949c74160e4674301bc3f97e0"
     "4903f8c6cf95b863174c33228924cdef7ae47559b10b294acd660666c4538833582b43",
     "ba8ced36f327700d213f120b1a207a3b8c04330528586f414d09f2f7d9ccb7e68244c26010afc3f762615bbac552a"
     "1ca909e67c83e2fd5478cf46b9e811efccc93f77a21b17a152ebaca1695733fdb086e23cd0eb48c41c034d52523fc"
     "21236e5d8c9255306e48d52ba40b4dac24256460d56573d1312319afcf3ed39d72d0bf",
     "a5c4a7053fa86b64746d4bb688d06ad1f02a18fce9afd3e818fefaa7126bf73e9b9493a9befebe0bf0c9509fb3105"
     "cfa0e262cde141aa8e3f2c2f77890bb64a4cca96922a21ead111f6338ad5244f2c15c44cb595443ac2ac294231e31"
     "be4a4307d0a91e874d36fc9852aeb1265c09b6e0cda7c37ef686fbbcab97e8ff66718b"},
    {65,
     "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee0e16e0a4749d6811dd1d6d1265c29"
     "729b1b75a9ac346cf93f0e1d7296dfcfd4313b3a227faaaaf7757cc95b4e87a49be3b8a270a12020233509b1c3632"
     "b3485eef309d0abc4a4a696c9decc6e90454b53b000f456a3f10079072baaf7a981653",
     "c0a4edefa2d2accb9277c371ac12fcdbb52988a86edc54f0716e1591b4326e72d5e795f46a596b02d3d4bfb43abad"
     "1e5d19211152722ec1f20fef2cd413e3c22f2fc5da3d73041275be6ede3517b3b9f0fc67ade5956a672b8b75d96cb"
     "43294b9041497de92637ed3f2439225e683910cb3ae923374449ca788fb0f9bea92731",
     "51fd05c3c1cfbc8ed67d139ad76f5cf8236cd2acd26627a30c104dfd9d3ff8a82b02e8bd36d8498a75ad8c8e9b15e"
     "b386970283d6dd42c8ae7911cc592887fdbe26a0a5f0bf821cd92986c60b2502c9be3f98a9c133a7e8045ea867e08"
     "28c7252e739321f7c2d65daee4468eb4429efae469a42763f1f94977435d10dccae3e3"},
    {1024,
     "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8505b95d8fcec8"
     "3a98a6a96ea5109d2c179c47a387ffbb404756f6eeae7883b446b70ebb144527c2075ab8ab204c0086bb22b7c93d4"
     "65efc57f8d917f0b385c6df265e77003b85102967486ed57db5c5ca170ba441427ed9a",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4a78bc838c72852d4f49c864acb7ad"
     "afe2478e824afe51c8919d06168414c265f298a8094b1ad813a9b8614acabac321f24ce61c5a5346eb519520d38ec"
     "c43e89b5000236df0597243e4d2493fd626730e2ba17ac4d8824d09d1a4a8f57b82277",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a6896843027066c23b601d3ddfb391e90d5c8eccde"
     "f4ae2a264bce9e612ba15e2bc9d654af1481b2e75dbabe615974f1070bba84d56853265a34330b4766f8e75edd1f4"
     "a1650476c10802f22b64bd3919d246ba20a17558bc51c199efdec67e80a227251808d8"},
    {1025,
     "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf2"
     "55de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb5"
     "54e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff1280",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69362396b77fdc0d2634a5529708437"
     "22066c3c15902ae5097e00ff53f1e116f1cd5352720113a837ab2452cafbde4d54085d9cf5d21ca613071551b25d5"
     "2e69d6c81123872b6f19cd3bc1333edf0c52b94de23ba772cf82636cff4542540a7738",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb5d31013a167509e9066273ab6e212"
     "3bc835b408b067d88f96addb550d96b6852dad38e320b9d940f86db74d398c770f462118b35d2724efa13da971944"
     "91d96dd37c3c09cbef665953f2ee85ec83d88b88d11547a6f911c8217cca46defa2751"},
    {2049,
     "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096de31d71d74103403822a2e0bc1e"
     "b193e7aecc9643a76b7bbc0c9f9c52e8783aae98764ca468962b5c2ec92f0c74eb5448d519713e09413719431c802"
     "f948dd5d90425a4ecdadece9eb178d80f26efccae630734dff63340285adec2aed3b51",
     "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5f9a88abfefdfa1e00b418971f2b39"
     "c64ca621e8eb37fceac57fd0c8fc8e117d43b81447be22d5d8186f8f5919ba6bcc6846bd7d50726c06d245672c2ad"
     "4f61702c646499ee1173daa061ffe15bf45a631e2946d616a4c345822f1151284712f7",
     "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf27316d8e9e79081a80b046b60f6a2636"
     "16f33ca464bd78d79fa18200d06c7fc9bffd808cc4755277a7d5e09da0f29ed150f6537ea9bed946227ff184cc66a"
     "72a5f8c1e4bd8b04e81cf40fe6dc4427ad5678311a61f4ffc39d195589bdbc670f63ae"},
    {3073,
     "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd39a27ae3b79d68d89da9bf25bc2713"
     "9ae65a324918a5f9b7828181e52cf373c84f35b639b7fccbb985b6f2fa56aea0c18f531203497b8bbd3a07ceb5926"
     "f1cab74d14bd66486d9a91eba99059a98bd1cd25876b2af5a76c3e9eed554ed72ea952",
     "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a96d6da3fe985054d3478865be9a09"
     "2250839a697bbda74e279e8a9e69f0025e4cfddd6cfb434b1cd9543aaf97c635d1b451a4386041e4bb100f5e45407"
     "cbbc24fa53ea2de3536ccb329e4eb9466ec37093a42cf62b82903c696a93a50b702c80",
     "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081576288e552647a9d86481c2cae75c"
     "2dd4e7c5195fb9ada1ef50e9c5098c249d743929191441301c69e1f48505a4305ec1778450ee48b8e69dc23a25960"
     "fe33070ea549119599760a8a2d28aeca06b8c5e9ba58bc19e11fe57b6ee98aa44b2a8e"},
    {8193,
     "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2282aa69be089359ea1154b9a928"
     "6c4a56af4de975a9aa4a5c497654914d279bea60bb6d2cf7225a2fa0ff5ef56bbe4b149f3ed15860f78b4e2ad04e1"
     "58e375c1e0c0b551cd7dfc82f1b155c11b6b3ed51ec9edb30d133653bb5709d1dbd55f",
     "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5f03228648fd983aef045c2fa82909"
     "34b0866b615f585149587dda2299039965328835a2b18f1d63b7e300fc76ff260b571839fe44876a4eae66cbac8c6"
     "7694411ed7e09df51068a22c6e67d6d3dd2cca8ff12e3275384006c80f4db68023f24e",
     "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f12f20a01d6d622edf3de026a4db4e4"
     "526225debb93c1237934d71c7340bb5916158cbdafe9ac3225476b6ab57a12357db3abbad7a26c6e66290e44034fb"
     "08a20a8d0ec264f309994d2810c49cfba6989d7abb095897459f5425adb48aba07c5fb"},
    {102400,
     "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e01c59dab908c04c3342b816941a2"
     "6d69c2605ebee5ec5291cc55e15b76146e6745f0601156c3596cb75065a9c57f35585a52e1ac70f69131c23d611ce"
     "11ee4ab1ec2c009012d236648e77be9295dd0426f29b764d65de58eb7d01dd42248204",
     "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7f9dbdd3e1d81dcbca3ba241bb1876"
     "0f207710b751846faaeb9dff8262710999a59b2aa1aca298a032d94eacfadf1aa192418eb54808db23b56e3421326"
     "6aa08499a16b354f018fc4967d05f8b9d2ad87a7278337be9693fc638a3bfdbe314574",
     "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6d83a3e041bc3a48df2879f4a0a3ed"
     "40e7c961c73eff740f3117a0504c2dff4786d44fb17f1549eb0ba585e40ec29bf7732f0b7e286ff8acddc4cb1e23b"
     "87ff5d824a986458dcc6a04ac83969b80637562953df51ed1a7e90a7926924d2763778"},
};

constexpr std::string_view kKey = "whats the Elvish word for friend";
constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

std::vector<uint8_t> Input(size_t length) {
  std::vector<uint8_t> input(length);
  for (size_t i = 0; i < length; ++i) input[i] = static_cast<uint8_t>(i % 251);
  return input;
}

using testing::ToHex;

std::span<const uint8_t, kKeyLen> KeyBytes() {
  return std::span<const uint8_t, kKeyLen>(reinterpret_cast<const uint8_t*>(kKey.data()), kKeyLen);
}

std::string Finish(const Hasher& hasher, size_t length = 128) {
  std::vector<uint8_t> out(length);
  hasher.Finalize(out);
  return ToHex(out);
}

TEST(Blake3Test, PublishedVectorsInEveryMode) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.length);
    const auto input = Input(v.length);
    Hasher plain;
    plain.Update(input);
    EXPECT_EQ(Finish(plain), v.hash);
    Hasher keyed = Hasher::Keyed(KeyBytes());
    keyed.Update(input);
    EXPECT_EQ(Finish(keyed), v.keyed);
    Hasher derive = Hasher::DeriveKey(kContext);
    derive.Update(input);
    EXPECT_EQ(Finish(derive), v.derived);

    EXPECT_EQ(ToHex(Sum256(input)), std::string(v.hash, 64));
    EXPECT_EQ(ToHex(KeyedSum256(KeyBytes(), input)), std::string(v.keyed, 64));
    std::vector<uint8_t> derived(16);
    DeriveKey(kContext, input, derived);
    EXPECT_EQ(ToHex(derived), std::string(v.derived, 32));
  }
}

// Feeding the input in uneven pieces, and finalising in between, gives the one-shot result:
// chunk and block boundaries must not depend on how Update was called.
TEST(Blake3Test, PiecewiseUpdatesAndRepeatedFinalize) {
  const Vector& v = kVectors[std::size(kVectors) - 1];
  const auto input = Input(v.length);
  for (size_t step : {1u, 7u, 64u, 1000u, 1024u, 4097u}) {
    SCOPED_TRACE(step);
    Hasher hasher;
    for (size_t at = 0; at < input.size(); at += step) {
      hasher.Update(std::span(input).subspan(at, std::min(step, input.size() - at)));
      if (at == 0) (void)Finish(hasher, 32);
    }
    EXPECT_EQ(Finish(hasher), v.hash);
    EXPECT_EQ(Finish(hasher), v.hash);
  }
}

// Debian's b3sum is the oracle in all three modes, on the boundary lengths and random ones,
// with random bytes, 64 bytes of output (past one output block's half) and a random key.
std::string Write(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

// The hex digest b3sum prints for a shell command's tail (its own arguments), or "" on failure.
std::string B3sum(const std::string& arguments) {
  const std::string command = "b3sum --no-names --length 64 " + arguments;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Blake3Test, AgreesWithB3sumInEveryMode) {
  if (!testing::HaveProgram("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  std::string dirTemplate = (std::filesystem::temp_directory_path() / "tsk-b3-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dirTemplate.data()), nullptr);
  const std::filesystem::path dir = dirTemplate;
  std::mt19937_64 random(std::random_device{}());
  std::vector<size_t> lengths = {0, 1, 63, 64, 1023, 1024, 1025, 2048, 1 << 20};
  for (int i = 0; i < 4; ++i) lengths.push_back(random() % (300 * 1024));
  std::array<uint8_t, kKeyLen> key{};
  for (auto& b : key) b = static_cast<uint8_t>(random());
  const std::string keyPath = Write(dir / "key", key);
  const std::string context = "tessik 2026-12-27 b3sum comparison";
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> input(length);
    for (auto& b : input) b = static_cast<uint8_t>(random());
    const std::string path = Write(dir / "input", input);

    Hasher plain;
    plain.Update(input);
    EXPECT_EQ(Finish(plain, 64), B3sum(path));
    Hasher keyed = Hasher::Keyed(key);
    keyed.Update(input);
    EXPECT_EQ(Finish(keyed, 64), B3sum("--keyed " + path + " < " + keyPath));
    Hasher derive = Hasher::DeriveKey(context);
    derive.Update(input);
    EXPECT_EQ(Finish(derive, 64), B3sum("--derive-key '" + context + "' " + path));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessik::blake3
