// The DNS codec against crafted and hostile messages, and the writer's
// compression read back by the reader.
#include "manager/dnsmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/unit/manager/dns_wire.h"

namespace {

using dns_ops::TDnsMessage;
using dns_ops::TDnsRecord;
using dns_wire::Load;
using dns_wire::Wire;

Wire Header() { return Wire().header(0x1234, 0x8180, 0, 0, 0, 0); }

struct Decoded {
    std::string name;
    bool error;
    std::uint16_t pos;
};

Decoded DecodeAt(const Wire& w, std::uint16_t at) {
    auto m = Load(w.b);
    ShortString name = "junk";
    std::uint16_t pos = at;
    m->ReadNameAt(pos, name, 255);
    return {name.str(), m->ReadError, pos};
}

std::string Labels(std::initializer_list<std::size_t> sizes) {
    std::string s;
    char c = 'a';
    for (std::size_t n : sizes) {
        if (!s.empty()) s += '.';
        s += std::string(n, c++);
    }
    return s;
}

TEST(DnsName, DecodesAndRefusesCraftedNames) {
    const struct {
        const char* what;
        Wire wire;
        std::uint16_t at;
        std::string name;
        bool error;
        std::uint16_t pos;  // where the caller's cursor ends
    } cases[] = {
        {"plain", Header().name("www.example.com"), 12, "www.example.com", false, 29},
        {"root", Header().u8(0), 12, "", false, 13},
        {"chained pointers", Header().name("a").u8(1).raw("b").pointer(12).u8(1).raw("c").pointer(15), 19, "c.b.a",
         false, 23},
        {"pointer forward", Header().pointer(14).name("x"), 12, "x", false, 14},
        {"pointer to itself", Header().pointer(12), 12, "", true, 14},
        {"two pointers to each other", Header().pointer(14).pointer(12), 12, "", true, 14},
        {"pointer into the header ends the name", Header().u8(3).raw("abc").pointer(5), 12, "abc", false, 18},
        {"pointer past the end ends the name", Header().u8(3).raw("abc").pointer(0x3FFF), 12, "abc", false, 18},
        {"pointer cut in half", Header().u8(3).raw("abc").u8(0xC0), 12, "", true, 17},
        {"label past the end", Header().u8(5).raw("abc"), 12, "", true, 12},
        {"label behind a pointer past the end", Header().pointer(14).u8(63).raw("x"), 12, "", true, 14},
        {"label behind a pointer ending at the end", Header().pointer(14).u8(2).raw("xy"), 12, "", true, 14},
        {"start past the end", Header().name("a"), 15, "", true, 15},
        {"start in the header", Header().name("a"), 4, "", true, 5},
        {"255 characters with the last dot", Header().name(Labels({63, 63, 63, 62})), 12, Labels({63, 63, 63, 62}),
         false, 268},
        {"256 characters", Header().name(Labels({63, 63, 63, 63})), 12, "", true, 204},
        {"256 characters through a pointer", Header().name(Labels({63, 63, 63})).u8(63).raw(std::string(63, 'd')).pointer(12),
         205, "", true, 271},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d = DecodeAt(c.wire, c.at);
        EXPECT_EQ(d.name, c.name);
        EXPECT_EQ(d.error, c.error);
        EXPECT_EQ(d.pos, c.pos);
    }
}

TEST(DnsName, PointerChainsAreBoundedInAWholeTcpMessage) {
    // A chain of pointers, each to the one before, down to "a": the name ends
    // within 1000 steps from the 999th pointer, not from the 1000th.
    Wire w = Header().name("a");
    for (std::uint16_t at = 12; w.size() < 15 + 2 * 1000; at = static_cast<std::uint16_t>(w.size() - 2)) w.pointer(at);
    const std::uint16_t pos998 = static_cast<std::uint16_t>(15 + 2 * 998);
    const std::uint16_t pos999 = static_cast<std::uint16_t>(15 + 2 * 999);
    EXPECT_EQ(DecodeAt(w, pos998).name, "a");
    EXPECT_FALSE(DecodeAt(w, pos998).error);
    EXPECT_TRUE(DecodeAt(w, pos999).error);
    EXPECT_EQ(DecodeAt(w, pos999).name, "");
}

// Every field read, at the very end of a full 65535-byte area: nothing reads
// past Length and no cursor wraps.
TEST(DnsMessageReads, StopAtTheEndOfAFullArea) {
    std::vector<std::uint8_t> bytes(TDnsMessage::kArea, 0x41);
    auto m = Load(bytes, 1024);
    for (std::uint16_t pos : {65531, 65532, 65533, 65534, 65535}) {
        SCOPED_TRACE(pos);
        const std::size_t left = TDnsMessage::kArea - pos;
        m->ReadPos = pos;
        m->ReadError = false;
        m->GetLong();
        EXPECT_EQ(m->ReadError, left < 4);
        m->ReadPos = pos;
        m->ReadError = false;
        m->GetWord();
        EXPECT_EQ(m->ReadError, left < 2);
        m->ReadPos = pos;
        m->ReadError = false;
        std::uint8_t a[16];
        m->GetAddr16(a);
        EXPECT_TRUE(m->ReadError);
        EXPECT_EQ(m->ReadPos, TDnsMessage::kArea);
        m->ReadPos = pos;
        m->ReadError = false;
        ShortString s;
        m->ReadString(s);  // length byte 0x41 runs past the end
        EXPECT_TRUE(m->ReadError);
        m->ReadPos = pos;
        m->ReadError = false;
        m->ReadName(s);
        EXPECT_TRUE(m->ReadError);
        EXPECT_LE(m->ReadPos, TDnsMessage::kArea);
    }
    // A record of unknown type whose data would run past the 16-bit range.
    Wire w = Header();
    w.b.resize(TDnsMessage::kArea - 11, 0);
    w.rr("", 99, 0);
    w.b[w.rd_at] = 0xFF;
    w.b[w.rd_at + 1] = 0xFF;
    ASSERT_EQ(w.size(), TDnsMessage::kArea);
    m = Load(w.b);
    m->ReadPos = static_cast<std::uint16_t>(TDnsMessage::kArea - 11);
    dns_ops::FreeRecord(dns_ops::ReadRecord(*m));
    EXPECT_TRUE(m->ReadError);
    EXPECT_EQ(m->ReadPos, TDnsMessage::kArea);
}

TEST(DnsMessageReads, CharacterStringsEndAtLength) {
    auto m = Load(Header().u8(3).raw("abc").b);
    ShortString s;
    m->ReadString(s);
    EXPECT_EQ(s.str(), "abc");
    EXPECT_FALSE(m->ReadError);
    m = Load(Header().u8(4).raw("abc").b);
    m->ReadString(s);
    EXPECT_EQ(s.str(), "");
    EXPECT_TRUE(m->ReadError);
    m = Load(Header().u8(5).raw("abcde").b);
    m->GetString(s, 2);
    EXPECT_EQ(s.str(), "ab");
    EXPECT_EQ(m->ReadPos, 18);
}

// One well-formed record of each type the codec reads, and some it skips.
struct Sample {
    const char* what;
    std::uint16_t type;
    Wire rdata;
};

std::vector<Sample> Samples() {
    return {
        {"A", 1, Wire().bytes({192, 0, 2, 1})},
        {"NS", 2, Wire().name("ns1.example.org")},
        {"MD", 3, Wire().name("md.example.org")},
        {"MF", 4, Wire().name("mf.example.org")},
        {"CNAME", 5, Wire().name("target.example.org")},
        {"SOA", 6, Wire().name("ns1.example.org").name("admin.example.org").u32(1).u32(2).u32(3).u32(4).u32(5)},
        {"MB", 7, Wire().name("mb.example.org")},
        {"MG", 8, Wire().name("mg.example.org")},
        {"MR", 9, Wire().name("mr.example.org")},
        {"NULL", 10, Wire().raw("anything")},
        {"WKS", 11, Wire().bytes({192, 0, 2, 9}).u8(6).bytes({0x00, 0x01, 0x80})},
        {"PTR", 12, Wire().name("host.example.org")},
        {"HINFO", 13, Wire().u8(4).raw("i386").u8(5).raw("Linux")},
        {"MINFO", 14, Wire().name("req.example.org").name("err.example.org")},
        {"MX", 15, Wire().u16(10).name("mail.example.org")},
        {"TXT", 16, Wire().u8(5).raw("hello")},
        {"AAAA", 28, Wire().bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"unknown 99", 99, Wire().raw("xyz")},
        {"257 is no A", 257, Wire().bytes({192, 0, 2, 1})},
        {"262 is no SOA", 262, Wire().raw("\x01x")},
    };
}

Wire OneAnswer(const Sample& s, std::int32_t rdlength_delta = 0) {
    Wire w = Wire().header(1, 0x8180, 0, 1, 0, 0).rr("host.example.org", s.type, 3600);
    w.b.insert(w.b.end(), s.rdata.b.begin(), s.rdata.b.end());
    w.rdata();
    const std::uint16_t n = static_cast<std::uint16_t>(s.rdata.size() + rdlength_delta);
    w.b[w.rd_at] = static_cast<std::uint8_t>(n >> 8);
    w.b[w.rd_at + 1] = static_cast<std::uint8_t>(n);
    return w;
}

TEST(DnsRecords, EveryTypeReadsWholeAndFailsCutShort) {
    for (const Sample& s : Samples()) {
        SCOPED_TRACE(s.what);
        const Wire w = OneAnswer(s);
        auto m = Load(w.b);
        EXPECT_TRUE(dns_ops::CheckMessage(*m));
        EXPECT_EQ(m->ReadPos, m->Length);

        // Cut anywhere inside the record.
        for (std::size_t cut = 12; cut < w.size(); ++cut) {
            SCOPED_TRACE(cut);
            auto t = Load(std::vector<std::uint8_t>(w.b.begin(), w.b.begin() + static_cast<std::ptrdiff_t>(cut)));
            t->Rewind();
            TDnsRecord* r = dns_ops::ReadRecord(*t);
            EXPECT_TRUE(t->ReadError);
            EXPECT_LE(t->ReadPos, t->Length);
            dns_ops::FreeRecord(r);
            EXPECT_FALSE(dns_ops::CheckMessage(*t));
        }
        // A data length one short is flagged, or (data the codec skips)
        // leaves the cursor where the length said; one long always fails.
        auto shorter = Load(OneAnswer(s, -1).b);
        EXPECT_TRUE(!dns_ops::CheckMessage(*shorter) || shorter->ReadPos == shorter->Length - 1);
        auto longer = Load(OneAnswer(s, 1).b);
        EXPECT_FALSE(dns_ops::CheckMessage(*longer));
        EXPECT_LE(longer->ReadPos, longer->Length);
    }
}

TEST(DnsRecords, FieldsAsRead) {
    auto read = [](const char* what) {
        for (const Sample& s : Samples()) {
            if (std::string(s.what) != what) continue;
            auto m = Load(OneAnswer(s).b);
            TDnsRecord* r = dns_ops::ReadRecord(*m);
            EXPECT_FALSE(m->ReadError) << what;
            return std::unique_ptr<TDnsRecord, void (*)(TDnsRecord*)>(r, dns_ops::FreeRecord);
        }
        ADD_FAILURE() << what;
        return std::unique_ptr<TDnsRecord, void (*)(TDnsRecord*)>(nullptr, dns_ops::FreeRecord);
    };
    auto a = read("A");
    EXPECT_EQ(dns_ops::DnsStrOf(a->Name).str(), "host.example.org");
    EXPECT_EQ(a->TTL, 3600u);
    EXPECT_EQ(a->Class, 1);
    const std::uint8_t addr[4] = {192, 0, 2, 1};
    EXPECT_EQ(std::memcmp(&a->Data.Address, addr, 4), 0);

    auto soa = read("SOA");
    EXPECT_EQ(dns_ops::DnsStrOf(soa->Text1).str(), "ns1.example.org");
    EXPECT_EQ(dns_ops::DnsStrOf(soa->Text2).str(), "admin.example.org");
    EXPECT_EQ(soa->Data.Soa.Serial, 1u);
    EXPECT_EQ(soa->Data.Soa.Minimum, 5u);

    auto mx = read("MX");
    EXPECT_EQ(mx->Data.Preference, 10u);
    EXPECT_EQ(dns_ops::DnsStrOf(mx->Text1).str(), "mail.example.org");

    auto wks = read("WKS");
    EXPECT_EQ(wks->Data.Wks.Protocol, 6);
    EXPECT_EQ(wks->Data.Wks.Zero, 0u);

    // Types keep all 16 bits: these are skipped, not read as A or SOA.
    for (const char* what : {"257 is no A", "262 is no SOA"}) {
        auto r = read(what);
        EXPECT_NE(r->Type, dns_ops::kTypeA);
        EXPECT_EQ(r->Text1, nullptr);
        EXPECT_EQ(r->Data.Address, 0u);
    }
}

TEST(DnsRecords, OddDataLengths) {
    // Unknown type with a data length past the message.
    Wire w = Wire().header(1, 0, 0, 1, 0, 0).rr("x", 99, 1).raw("abcd");
    w.b[w.rd_at] = 2000 >> 8;
    w.b[w.rd_at + 1] = 2000 & 0xFF;
    auto m = Load(w.b);
    dns_ops::FreeRecord(dns_ops::ReadRecord(*m));
    EXPECT_TRUE(m->ReadError);
    EXPECT_EQ(m->ReadPos, m->Length);

    // An unknown record over 1024 bytes inside a large TCP message is skipped.
    Wire big = Wire().header(1, 0, 0, 2, 0, 0).rr("x", 99, 1).raw(std::string(3000, 'z')).rdata();
    big.rr("y", 1, 1).bytes({192, 0, 2, 7}).rdata();
    m = Load(big.b);
    EXPECT_TRUE(dns_ops::CheckMessage(*m));

    // WKS shorter than its address and protocol never moves the cursor back.
    Wire wks = Wire().header(1, 0, 0, 1, 0, 0).rr("x", 11, 1).bytes({192, 0, 2, 9, 6}).u8(0);
    wks.b[wks.rd_at + 1] = 3;
    m = Load(wks.b);
    EXPECT_FALSE(dns_ops::CheckMessage(*m));

    // A TXT record with a second string is not read whole.
    m = Load(Wire().header(1, 0, 0, 1, 0, 0).rr("x", 16, 1).u8(1).raw("a").u8(1).raw("b").rdata().b);
    EXPECT_FALSE(dns_ops::CheckMessage(*m));
}

TEST(DnsRecords, SameRecord) {
    auto one = [](Wire w) {
        auto m = Load(w.rdata().b);
        m->ReadPos = 12;
        return std::unique_ptr<TDnsRecord, void (*)(TDnsRecord*)>(dns_ops::ReadRecord(*m), dns_ops::FreeRecord);
    };
    auto ns1 = one(Wire().header(0, 0, 0, 0, 0, 0).rr("Example.ORG", 2, 60).name("NS.example.org"));
    auto ns2 = one(Wire().header(0, 0, 0, 0, 0, 0).rr("example.org", 2, 99).name("ns.EXAMPLE.org"));
    auto ns3 = one(Wire().header(0, 0, 0, 0, 0, 0).rr("example.org", 2, 60).name("ns2.example.org"));
    auto a1 = one(Wire().header(0, 0, 0, 0, 0, 0).rr("example.org", 1, 60).bytes({192, 0, 2, 1}));
    auto a2 = one(Wire().header(0, 0, 0, 0, 0, 0).rr("example.org", 1, 60).bytes({192, 0, 2, 2}));
    auto x257 = one(Wire().header(0, 0, 0, 0, 0, 0).rr("example.org", 257, 60).bytes({192, 0, 2, 1}));
    auto soa1 = one(Wire().header(0, 0, 0, 0, 0, 0).rr("z", 6, 1).name("ns").name("a").u32(1).u32(2).u32(3).u32(4).u32(5));
    auto soa2 = one(Wire().header(0, 0, 0, 0, 0, 0).rr("Z", 6, 1).name("NS").name("A").u32(1).u32(2).u32(3).u32(4).u32(5));
    auto soa3 = one(Wire().header(0, 0, 0, 0, 0, 0).rr("z", 6, 1).name("ns").name("a").u32(2).u32(2).u32(3).u32(4).u32(5));
    EXPECT_TRUE(dns_ops::SameRecord(*ns1, *ns2));
    EXPECT_FALSE(dns_ops::SameRecord(*ns1, *ns3));
    EXPECT_TRUE(dns_ops::SameRecord(*a1, *a1));
    EXPECT_FALSE(dns_ops::SameRecord(*a1, *a2));
    EXPECT_FALSE(dns_ops::SameRecord(*a1, *x257));
    // Classes keep all 16 bits too: 257 is not IN.
    auto c257 = one(Wire().header(0, 0, 0, 0, 0, 0).rr("example.org", 1, 60, 257).bytes({192, 0, 2, 1}));
    EXPECT_EQ(c257->Class, 257);
    EXPECT_FALSE(dns_ops::SameRecord(*a1, *c257));
    EXPECT_TRUE(dns_ops::SameRecord(*soa1, *soa2));
    EXPECT_FALSE(dns_ops::SameRecord(*soa1, *soa3));
}

// Reads back every name written, in order from offset 12.
std::vector<std::string> ReadBack(TDnsMessage& m, std::size_t count) {
    std::vector<std::string> names;
    m.Rewind();
    for (std::size_t i = 0; i < count; ++i) {
        ShortString n;
        m.ReadName(n);
        names.push_back(n.str());
    }
    EXPECT_FALSE(m.ReadError);
    EXPECT_EQ(m.ReadPos, m.Length);
    return names;
}

TEST(DnsWriteName, CompressesAndReadsBack) {
    TDnsMessage m(1024);
    const std::vector<std::string> names = {"example.org", "www.example.org", "mail.Example.org",
                                            "a.b.www.example.org", "example.org", "org", "other.net", ""};
    std::vector<std::uint16_t> sizes;
    for (const std::string& n : names) {
        const std::uint16_t before = m.Length;
        m.WriteName(ShortString(n));
        ASSERT_FALSE(m.WriteError) << n;
        sizes.push_back(static_cast<std::uint16_t>(m.Length - before));
    }
    EXPECT_EQ(ReadBack(m, names.size()), names);
    // Each reuses the longest suffix already there; case matters.
    const std::vector<std::uint16_t> expected = {13, 4 + 2, 5 + 8 + 2, 2 + 2 + 2, 2, 2, 6 + 4 + 1, 1};
    EXPECT_EQ(sizes, expected);

    // The three-label name whose last two labels stand at offset 12.
    TDnsMessage t(1024);
    t.WriteName("example.org");
    t.WriteName("www.example.org");
    const std::uint8_t tail[] = {3, 'w', 'w', 'w', 0xC0, 0x0C};
    ASSERT_EQ(t.Length, 12 + 13 + 6);
    EXPECT_EQ(std::memcmp(t.Data + 25, tail, 6), 0);
}

TEST(DnsWriteName, RefusesBadNamesWhole) {
    const std::string label63(63, 'x');
    const struct {
        std::string name;
        bool ok;
        std::size_t bytes;  // written when ok
    } cases[] = {
        {".", true, 1},
        {"", true, 1},
        {"a.", true, 3},
        {label63 + ".org", true, 64 + 4 + 1},
        {Labels({63, 63, 63, 61}), true, 255},
        {Labels({63, 63, 63, 62}), false, 0},
        {label63 + "x.org", false, 0},
        {"a..b", false, 0},
        {".a", false, 0},
        {"..", false, 0},
        {"a.b..", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TDnsMessage m(1024);
        m.WriteName("keep.me");
        const std::uint16_t before = m.Length;
        m.WriteName(ShortString(c.name));
        EXPECT_EQ(m.WriteError, !c.ok);
        EXPECT_EQ(m.Length, before + (c.ok ? c.bytes : 0));
    }
}

TEST(DnsWriteName, CapacityIsNeverPassed) {
    TDnsMessage m(30);
    m.WriteName("abc.def");  // 9 bytes: Length 21
    ASSERT_FALSE(m.WriteError);
    m.WriteName("ghijklmn.opq");  // 14 bytes would pass 30
    EXPECT_TRUE(m.WriteError);
    EXPECT_EQ(m.Length, 21);
    m.Clear();
    m.WriteName("abcdefghijklmnopq");  // 19 bytes: exactly 31 > 30
    EXPECT_TRUE(m.WriteError);
    EXPECT_EQ(m.Length, 12);
    m.Clear();
    for (int i = 0; i < 10; ++i) m.PutWord(0xABCD);
    EXPECT_TRUE(m.WriteError);
    EXPECT_EQ(m.Length, 30);
    m.Done();
    m.Clear();
    m.PutWord(1);
    EXPECT_TRUE(m.WriteError);
    EXPECT_EQ(m.Length, 12);
}

// Compression never points where the name would read differently: past the
// 14 bits of a pointer, through a pointer that was past the end when written,
// or through a label that holds a dot.
TEST(DnsWriteName, NoPointerPastFourteenBits) {
    TDnsMessage m(65535);
    m.Length = 0x4100;  // root names, each a zero byte
    std::vector<std::string> names(0x4100 - 12, "");
    for (int i = 0; i < 2; ++i) {
        const std::uint16_t before = m.Length;
        names.push_back("far.away");
        m.WriteName("far.away");
        EXPECT_EQ(m.Length - before, 10) << i;  // written out again, not pointed at
    }
    ASSERT_FALSE(m.WriteError);
    EXPECT_EQ(ReadBack(m, names.size()), names);
}

TEST(DnsWriteName, NoPointerThroughAmbiguousBytes) {
    TDnsMessage m(1024);
    std::vector<std::string> names;
    auto write = [&](const std::string& n) {
        const std::uint16_t before = m.Length;
        names.push_back(n);
        m.WriteName(ShortString(n));
        EXPECT_FALSE(m.WriteError) << n;
        return m.Length - before;
    };
    // A label whose bytes decode, from inside, as "z" and a pointer to 256,
    // past the end while "z" is written.
    write(std::string("\x01z\xC1\x00", 4));
    EXPECT_EQ(write("z"), 3);
    // Bytes that decode, from inside, as the one label "q.x" (0x2E, a label
    // length, read as a dot).
    write(std::string("\x03q.x") + std::string(1, '\0') + std::string(44, 'y'));
    EXPECT_EQ(write("q.x"), 5);
    // More names, so that offset 256 now lies inside the message.
    for (char c : {'k', 'l', 'm', 'n'}) write(std::string(63, c));
    ASSERT_GT(m.Length, 300);
    EXPECT_EQ(ReadBack(m, names.size()), names);
}

}  // namespace
