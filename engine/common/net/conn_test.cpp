#include "common/net/conn.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace tessik::net {
namespace {

struct Quack {
  virtual ~Quack() = default;
};
struct Honk {
  virtual ~Honk() = default;
};

// Layouts that put the interfaces at different offsets from the Layer part, one class each.
template <int N>
struct Padded : virtual Layer, Honk, Quack {
  std::array<char, N * 8> pad{};
};
struct OnlyLayer : virtual Layer {};
struct QuackFirst : virtual Layer, Quack, Honk {};
struct Duck : Quack {};
struct Goose : Quack {};
// Two Quack parts: the cast is ambiguous and fails.
struct Both : virtual Layer, Duck, Goose {};

template <int... N>
void AddPadded(std::vector<std::unique_ptr<Layer>>& out, std::integer_sequence<int, N...>) {
  (out.push_back(std::make_unique<Padded<N>>()), ...);
}

// More classes than the thread's table has places, visited in turns: every answer, from the
// table or made anew after a clash, is the one dynamic_cast gives.
TEST(LayerCastTest, AgreesWithDynamicCastForEveryLayout) {
  std::vector<std::unique_ptr<Layer>> objects;
  AddPadded(objects, std::make_integer_sequence<int, 40>{});
  objects.push_back(std::make_unique<OnlyLayer>());
  objects.push_back(std::make_unique<QuackFirst>());
  objects.push_back(std::make_unique<Both>());
  objects.push_back(std::make_unique<Padded<3>>());  // a second object of a class seen before
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < objects.size(); ++i) {
      Layer* l = objects[(i * 7 + round) % objects.size()].get();
      EXPECT_EQ(LayerCast<Quack>(l), dynamic_cast<Quack*>(l)) << i;
      EXPECT_EQ(LayerCast<Honk>(l), dynamic_cast<Honk*>(l)) << i;
      EXPECT_EQ(LayerCast<QuackFirst>(l), dynamic_cast<QuackFirst*>(l)) << i;
      const Layer* c = l;
      EXPECT_EQ(LayerCast<Quack>(c), dynamic_cast<const Quack*>(c)) << i;
    }
  }
  EXPECT_EQ(LayerCast<Quack>(static_cast<Layer*>(nullptr)), nullptr);
}

// While a base part is being built the object is that base, laid out as inside the whole:
// the answer then, and the one for the finished object, are each dynamic_cast's.
struct Probe : virtual Layer, Quack {
  Probe() {
    Layer* self = this;
    during = {LayerCast<Quack>(self), LayerCast<Honk>(self)};
    expected = {dynamic_cast<Quack*>(self), dynamic_cast<Honk*>(self)};
  }
  std::pair<Quack*, Honk*> during;
  std::pair<Quack*, Honk*> expected;
};
struct Outer : Honk, std::array<char, 24>, Probe {};

TEST(LayerCastTest, ObjectUnderConstructionIsItsBuiltPart) {
  for (int i = 0; i < 2; ++i) {
    Probe alone;
    EXPECT_EQ(alone.during, alone.expected);
    Outer outer;
    EXPECT_EQ(outer.during, outer.expected);
    EXPECT_EQ(outer.during.second, nullptr);
    Layer* whole = &outer;
    EXPECT_EQ(LayerCast<Honk>(whole), static_cast<Honk*>(&outer));
    EXPECT_EQ(LayerCast<Quack>(whole), static_cast<Quack*>(&outer));
  }
}

}  // namespace
}  // namespace tessik::net
