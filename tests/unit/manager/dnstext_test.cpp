// Record and message text as golden lines.
#include "manager/dnstext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/manager/dns_wire.h"

namespace {

using dns_wire::Load;
using dns_wire::Wire;
using Lines = std::vector<std::string>;

// The sink holds a reference to the vector, so the vector must outlive it. Each line is copied
// into a string of its own, so the view passed in need not last beyond the call.
dns_ops::TextOut Into(Lines& lines) {
    return [&lines](std::string_view l) { lines.emplace_back(l); };
}

// Starts a message with no questions and one answer, and stops where the record data begin. The
// caller chains the data on; rdata() must follow before the message is loaded.
Wire Rr(const char* owner, std::uint16_t type, std::uint32_t ttl = 3600) {
    return Wire().header(0, 0, 0, 1, 0, 0).rr(owner, type, ttl);
}

// Each case is one answer record, read with ReadRecord and printed with WriteRecord. The expected
// lines fix the columns: owner padded to 30, TTL right-aligned in 10, two spaces, then the type
// padded to 8. An owner longer than 30 is not cut but pushes the rest to the right, as the
// 43-character CNAME owner shows. Type 257 is 0x0101, so it would print as A if only its low byte
// were looked at.
TEST(DnsText, EveryRecordType) {
    // Indent of a continuation line. The SOA numbers are right-aligned to end at this same column.
    const std::string b30(30, ' ');
    const struct {
        const char* what;
        Wire wire;
        Lines lines;
    } cases[] = {
        {"A", Rr("host.example.org", 1).bytes({192, 0, 2, 1}),
         {"host.example.org.                   3600  A       192.0.2.1"}},
        {"NS at the root", Rr("", 2, 0).name("ns1.example.org"),
         {".                                      0  NS      ns1.example.org."}},
        {"MD", Rr("example.org", 3).name("md.example.org"),
         {"example.org.                        3600  MD      md.example.org."}},
        {"MF", Rr("example.org", 4).name("mf.example.org"),
         {"example.org.                        3600  MF      mf.example.org."}},
        {"CNAME, long owner", Rr("a-name-of-exactly-thirty-chars.example.org", 5, 7).name("target.example.org"),
         {"a-name-of-exactly-thirty-chars.example.org.         7  CNAME   target.example.org."}},
        {"SOA", Rr("example.org", 6, 86400).name("ns1.example.org").name("hostmaster.example.org")
                    .u32(2026121901).u32(7200).u32(900).u32(1209600).u32(0xFFFFFFFF),
         {"example.org.                       86400  SOA     ns1.example.org. (",
          b30 + "hostmaster.example.org.",
          "                    2026121901   ; serial",
          "                          7200   ; refresh",
          "                           900   ; retry",
          "                       1209600   ; expire",
          "                            -1)  ; minimum"}},
        {"MB", Rr("example.org", 7).name("mb.example.org"),
         {"example.org.                        3600  MB      mb.example.org."}},
        {"MG", Rr("example.org", 8).name("mg.example.org"),
         {"example.org.                        3600  MG      mg.example.org."}},
        {"MR", Rr("example.org", 9).name("mr.example.org"),
         {"example.org.                        3600  MR      mr.example.org."}},
        {"NULL", Rr("example.org", 10).raw("opaque"),
         {"example.org.                        3600  NULL    "}},
        {"WKS", Rr("example.org", 11).bytes({192, 0, 2, 9, 6, 0x00, 0x01}),
         {"example.org.                        3600  WKS     192.0.2.9"}},
        {"PTR", Rr("1.2.0.192.in-addr.arpa", 12).name("host.example.org"),
         {"1.2.0.192.in-addr.arpa.             3600  PTR     host.example.org."}},
        {"HINFO", Rr("example.org", 13).u8(4).raw("i386").u8(5).raw("Linux"),
         {"example.org.                        3600  HINFO   i386. (", b30 + "Linux."}},
        {"MINFO", Rr("example.org", 14).name("req.example.org").name("err.example.org"),
         {"example.org.                        3600  MINFO   req.example.org. (", b30 + "err.example.org."}},
        {"MX", Rr("example.org", 15, 60).u16(10).name("mail.example.org"),
         {"example.org.                          60  MX      10  mail.example.org."}},
        {"TXT", Rr("example.org", 16).u8(5).raw("hello"),
         {"example.org.                        3600  TXT     hello."}},
        {"RR_17 prints its number", Rr("example.org", 17).name("x"),
         {"example.org.                        3600  17      "}},
        {"AAAA", Rr("example.org", 28).bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
         {"example.org.                        3600  AAAA    2001:DB8::1"}},
        {"unknown 99, TTL as signed", Rr("host.example.org", 99, 0xFFFFFFFF).raw("xyz"),
         {"host.example.org.                     -1  99      "}},
        {"257 is no A", Rr("example.org", 257).bytes({192, 0, 2, 1}),
         {"example.org.                        3600  257     "}},
        {"65535", Rr("example.org", 65535),
         {"example.org.                        3600  65535   "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The table entries end with the raw data, so rdata() is called here for all of them, on a
        // copy because the case is const. Type 65535 adds no bytes and so covers a record with
        // empty data.
        Wire w = c.wire;
        auto m = Load(w.rdata().b);
        dns_ops::TDnsRecord* r = dns_ops::ReadRecord(*m);
        // A record comes back even when its data are cut short, so the pointer alone does not show
        // success; the flag on the message does.
        EXPECT_FALSE(m->ReadError);
        Lines lines;
        dns_ops::WriteRecord(Into(lines), *r);
        // The record belongs to the caller. It can be freed before the comparison because the
        // lines are copies.
        dns_ops::FreeRecord(r);
        EXPECT_EQ(lines, c.lines);
    }
}

// Three questions, two answers, one authority and one additional record. The byte sizes matter to
// the test that cuts the message: a question takes 13 + 4 = 17 bytes and an A record 13 + 10 + 4 =
// 27.
Wire Reply() {
    // The four counts must match the entries appended below, section by section.
    Wire w = Wire().header(0xBEEF, 0x8180, 3, 2, 1, 1);
    w.name("example.org").u16(255).u16(1);
    w.name("example.org").u16(17).u16(1);
    w.name("example.org").u16(99).u16(3);
    // rdata() ends a record and has to come before the next rr().
    w.rr("example.org", 1, 300).bytes({192, 0, 2, 1}).rdata();
    w.rr("example.org", 1, 300).bytes({192, 0, 2, 2}).rdata();
    w.rr("example.org", 2, 300).name("ns1.example.org").rdata();
    w.rr("ns1.example.org", 28, 300).bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}).rdata();
    return w;
}

// Question types have their own text: 17 is RR_17 here but a bare 17 in a record line.
TEST(DnsText, WholeMessage) {
    const Wire w = Reply();
    auto m = Load(w.b);
    Lines lines;
    dns_ops::PrintMessage(Into(lines), *m, true);
    const Lines expected = {
        ";; id=BEEF fl=8180",
        ";; QUESTIONS:",
        ";;  example.org.                  ANY         1",
        ";;  example.org.                  RR_17       1",
        ";;  example.org.                  99          3",
        "",
        ";; ANSWERS:",
        "example.org.                         300  A       192.0.2.1",
        "example.org.                         300  A       192.0.2.2",
        "",
        ";; AUTHORITY RECORDS:",
        "example.org.                         300  NS      ns1.example.org.",
        "",
        ";; ADDITIONAL RECORDS:",
        "ns1.example.org.                     300  AAAA    2001:DB8::53",
        "",
        ";; size = " + std::to_string(w.size()),
    };
    EXPECT_EQ(lines, expected);

    lines.clear();
    // The same loaded message is printed twice, so the print must not depend on where the previous
    // one stopped reading.
    dns_ops::PrintMessage(Into(lines), *m, false);
    // Without the extra output only question and record lines remain: no id line, headings, blank
    // lines or size.
    const Lines bare = {expected[2], expected[3], expected[4], expected[7], expected[8], expected[11], expected[14]};
    EXPECT_EQ(lines, bare);
}

TEST(DnsText, FormatErrorStopsThePrint) {
    // The second answer is cut short: it is the last record printed, and
    // the authority and additional records are not.
    Wire w = Reply();
    auto m = Load(w.b);
    // Header, three questions and two A records: 12 + 51 + 54 = 117 bytes.
    const std::size_t second_answer_end = 12 + 3 * 17 + 2 * 27;
    // Only the stated length shrinks, to 116; the buffer is untouched. The last byte of the second
    // address now lies past the end, so the error has to come from checking Length.
    m->Length = static_cast<std::uint16_t>(second_answer_end - 1);
    Lines lines;
    dns_ops::PrintMessage(Into(lines), *m, false);
    // Three questions, the whole answer and the cut one, then the error line.
    ASSERT_EQ(lines.size(), 3u + 2u + 1u);
    EXPECT_EQ(lines[3], "example.org.                         300  A       192.0.2.1");
    EXPECT_EQ(lines.back(), ";; DNS format error");

    lines.clear();
    dns_ops::PrintMessage(Into(lines), *m, true);
    // The size line is still written after an error, and it gives the shortened length.
    EXPECT_EQ(lines[lines.size() - 2], ";; DNS format error");
    EXPECT_EQ(lines.back(), ";; size = " + std::to_string(second_answer_end - 1));

    // A header that counts more than the message holds.
    auto empty = Load(Wire().header(1, 0, 0, 40000, 0, 0).b);
    lines.clear();
    // 40000 is above 32767, so as a signed 16-bit count it would turn negative and no record would
    // be tried.
    dns_ops::PrintMessage(Into(lines), *empty, false);
    EXPECT_EQ(lines.back(), ";; DNS format error");
    // The first failed read ends the print: at most one record line and the error, not 40000 of
    // them.
    EXPECT_LE(lines.size(), 2u);
}

}  // namespace
