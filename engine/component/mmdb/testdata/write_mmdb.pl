#!/usr/bin/perl
# Writes a small MaxMind database of one kind for the tests: write_mmdb.pl <kind> <out>.
# Kinds: country (map records), sing (one text per range), ovrel (a list of texts per range),
# ovrel-huge (an ovrel list whose length field claims millions of entries), geolite-asn,
# ipinfo-asn, other-asn.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($kind, $out) = @ARGV;

# Arrays need a member type, and a root array has no map key to ask for one.
no warnings 'redefine';
my $encodeArray = \&MaxMind::DB::Writer::Serializer::_encode_array;
*MaxMind::DB::Writer::Serializer::_encode_array =
    sub { my ($self, $array, $type) = @_; $encodeArray->($self, $array, $type // 'utf8_string') };

my %types = (
    country => 'map', iso_code => 'utf8_string',
    autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string',
    asn => 'utf8_string', name => 'utf8_string', note => 'utf8_string',
);
my %setup = (
    country => ['GeoLite2-Country', 'map', [
        ['198.51.100.0/24', { country => { iso_code => 'ZZ' } }],
        ['127.0.0.2/32', { country => { iso_code => 'ZZ' } }],
        ['2001:db8::/32', { country => { iso_code => 'XA' } }],
        ['203.0.113.0/25', { note => 'no country here' }],
        ['192.0.2.0/24', { country => { iso_code => 'CN' } }],
    ]],
    sing => ['sing-geoip', 'utf8_string', [
        ['198.51.100.0/24', 'zz'], ['2001:db8::/32', 'XA'], ['192.0.2.0/24', 'cn'],
    ]],
    ovrel => ['Ovrel-geoip0', 'array', [
        ['198.51.100.0/24', ['zz', 'xa']], ['2001:db8::/32', ['XA']], ['192.0.2.0/24', []],
    ]],
    # Its first list is rewritten below; the placeholder texts keep the room the new bytes take.
    'ovrel-huge' => ['Ovrel-geoip0', 'array', [
        ['198.51.100.0/24', ['aaa', 'zz', 'xa', 'bb', 'cc', 'dd', 'yy']],
        ['2001:db8::/32', ['XA']], ['192.0.2.0/24', []],
    ]],
    'geolite-asn' => ['GeoLite2-ASN', 'map', [
        ['198.51.100.0/24', { autonomous_system_number => 64500,
                              autonomous_system_organization => 'Example Networks' }],
        ['127.0.0.2/32', { autonomous_system_number => 64500,
                           autonomous_system_organization => 'Example Networks' }],
        ['2001:db8::/32', { autonomous_system_number => 64501,
                            autonomous_system_organization => 'Example Six' }],
    ]],
    'ipinfo-asn' => ['ipinfo generic_asn_free.mmdb', 'map', [
        ['198.51.100.0/24', { asn => 'AS64500', name => 'Example Networks' }],
        ['2001:db8::/32', { asn => 'A', name => 'Short' }],
    ]],
    'other-asn' => ['Other-ASN', 'map', [
        ['198.51.100.0/24', { asn => 'AS64500', name => 'Example Networks' }],
    ]],
);
my ($type, $root, $networks) = @{ $setup{$kind} or die "unknown kind $kind" };
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => 6,
    record_size => 24,
    database_type => $type,
    languages => ['en'],
    description => { en => 'test data' },
    root_data_type => $root,
    remove_reserved_networks => 0,
    map_key_type_callback => sub { $types{ $_[0] } },
);
$tree->insert_network(@$_) for @$networks;
my $bytes;
open my $mem, '>:raw', \$bytes or die;
$tree->write_tree($mem);
close $mem;
if ($kind eq 'ovrel-huge') {
    # The data section follows the tree (six bytes a node) and sixteen zero bytes.
    my $data = $tree->node_count * 6 + 16;
    die 'no data section' unless substr($bytes, $data - 16, 16) eq "\0" x 16;
    my $at = sub {
        my $i = index($bytes, $_[0], $data);
        die "not found: $_[0]" if $i < 0;
        $i;
    };
    my $list = $at->("\x07\x04\x43aaa\x42zz\x42xa");
    my $xa = $list + 9;             # the text "xa" of this list
    my $other = $at->("\x01\x04\x42XA");  # the list of the next range
    # The pointers below reach 255 at most; the first must point past everything there is.
    die 'data too large' if length($bytes) - $data >= 255;
    # 0x1f 0x04 + three bytes: a list of 65821 + 0xffffff entries; 0xa0: the number 0 (a filler).
    substr($bytes, $list, 6) = "\x1f\x04\xff\xff\xff\xa0";
    # A pointer past the data section's end, a pointer to the next list, one to "xa".
    substr($bytes, $list + 12, 3) = "\x20\xff\xa0";
    substr($bytes, $list + 15, 3) = "\x20" . chr($other - $data) . "\xa0";
    substr($bytes, $list + 18, 3) = "\x20" . chr($xa - $data) . "\xa0";
}
open my $fh, '>:raw', $out or die "open $out: $!";
print $fh $bytes;
close $fh;
