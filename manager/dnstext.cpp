/*
 * Turns DNS records into columns of text and hands each finished line to the caller's function.
 * PrintMessage walks a message from its first question to its last record, lets ReadRecord build
 * each record, passes it to WriteRecord and frees it straight after. The message's read cursor and
 * its ReadError flag are the state they share. PrintMessage rewinds both first, so it can be run
 * again on the same message.
 */
#include "manager/dnstext.h"

#include <string>

#include "client/common/hex.h"
#include "client/common/ipdef.h"
#include "client/common/strstuff.h"

namespace dns_ops {

namespace {

using strstuff::ISTR;
using strstuff::LJUSTIFY;
using strstuff::RJUSTIFY;

// Indexed by the type number, so the place of an entry is its meaning. Entry 0 is nullptr, and
// both users test for at least 1 before they look.
const char* const kTypeNames[29] = {
    nullptr, "A",     "NS",    "MD",    "MF",    "CNAME", "SOA",   "MB",    "MG",    "MR",
    "NULL",  "WKS",   "PTR",   "HINFO", "MINFO", "MX",    "TXT",   "RR_17", "RR_18", "RR_19",
    "RR_20", "RR_21", "RR_22", "RR_23", "RR_24", "RR_25", "RR_26", "RR_27", "AAAA",
};

std::string Text(const ShortString& s) { return s.str(); }

// Numbers are shown as signed 32-bit values.
ShortString Number(std::uint32_t v) { return ISTR(static_cast<std::int32_t>(v)); }

// Types 17 to 27 are shown by number here, while QuestionTypeText takes them from the table: 17
// gives "17" in a record and "RR_17" in a question.
ShortString RecordTypeText(std::uint16_t type) {
    if ((type >= 1 && type <= 16) || type == kTypeAAAA) return kTypeNames[type];
    return Number(type);
}

ShortString QuestionTypeText(std::uint16_t type) {
    if (type >= 1 && type <= 28) return kTypeNames[type];
    switch (type) {
    case kTypeAXFR:
        return "AXFR";
    case kTypeMAILB:
        return "MAILB";
    case kTypeMAILA:
        return "MAILA";
    case kTypeANY:
        return "ANY";
    default:
        return Number(type);  // at most 5 digits
    }
}

// The root owner is nullptr, which reads as the empty text and so shows as a single dot.
ShortString NameColumn(DnsStr name) { return LJUSTIFY(DnsStrOf(name) + std::string_view("."), 30); }

}  // namespace

void WriteRecord(const TextOut& f, const TDnsRecord& r) {
    // The TTL passes through Number, so 0xFFFFFFFF is printed as -1.
    const std::string head = Text(NameColumn(r.Name)) + Text(RJUSTIFY(Number(r.TTL), 10)) + "  " +
                             Text(LJUSTIFY(RecordTypeText(r.Type), 6)) + "  ";
    const std::string text1 = Text(DnsStrOf(r.Text1));
    const std::string second = std::string(30, ' ') + Text(DnsStrOf(r.Text2)) + ".";
    switch (r.Type) {
    case kTypeA:
        f(head + Text(ipdef::IP_STR(r.Data.Address)));
        break;
    case kTypeWKS:
        f(head + Text(ipdef::IP_STR(r.Data.Wks.Address)));
        break;
    case kTypeAAAA:
        f(head + Text(ipdef::IP_STR_V6(r.Data.Address6)));
        break;
    case kTypeNS:
    case kTypeMD:
    case kTypeMF:
    case kTypeCNAME:
    case kTypeMB:
    case kTypeMG:
    case kTypeMR:
    case kTypePTR:
    case kTypeTXT:
        f(head + text1 + ".");
        break;
    case kTypeMX:
        f(head + Text(Number(r.Data.Preference)) + "  " + text1 + ".");
        break;
    case kTypeSOA: {
        f(head + text1 + ". (");
        f(second);
        // The closing bracket belongs to the text of the last entry, so minimum must stay at the
        // end.
        const struct {
            std::uint32_t value;
            const char* comment;
        } lines[] = {{r.Data.Soa.Serial, "   ; serial"},
                     {r.Data.Soa.Refresh, "   ; refresh"},
                     {r.Data.Soa.Retry, "   ; retry"},
                     {r.Data.Soa.Expire, "   ; expire"},
                     {r.Data.Soa.Minimum, ")  ; minimum"}};
        for (const auto& l : lines) f(Text(RJUSTIFY(Number(l.value), 30)) + l.comment);
        break;
    }
    case kTypeHINFO:
    case kTypeMINFO:
        f(head + text1 + ". (");
        f(second);
        break;
    default:
        f(head);
        break;
    }
}

void PrintMessage(const TextOut& f, TDnsMessage& m, bool full) {
    if (full) {
        f(";; id=" + Text(hex::HEX4(m.HeaderWord(kHeaderId))) + " fl=" + Text(hex::HEX4(m.HeaderWord(kHeaderFlags))));
    }
    m.Rewind();
    if (const std::uint32_t count = m.HeaderWord(kHeaderQuestions); count != 0) {
        if (full) f(";; QUESTIONS:");
        for (std::uint32_t n = count; n > 0 && !m.ReadError; --n) {
            ShortString name;
            m.ReadName(name);
            const std::uint16_t type = m.GetWord();
            const std::uint16_t qclass = m.GetWord();
            f(";;  " + Text(LJUSTIFY(name + std::string_view("."), 30)) + Text(LJUSTIFY(QuestionTypeText(type), 6)) + " " +
              Text(RJUSTIFY(Number(qclass), 6)));
        }
        if (full) f("");
    }
    const struct {
        std::size_t offset;
        const char* heading;
    } sections[] = {{kHeaderAnswers, ";; ANSWERS:"},
                    {kHeaderAuthority, ";; AUTHORITY RECORDS:"},
                    {kHeaderAdditional, ";; ADDITIONAL RECORDS:"}};
    // Each section starts where the cursor stopped after the one before, so this order is that of
    // the message and not a matter of taste. After a read error the loop still goes on, and with
    // full set the headings of later non-empty sections appear with no records below them.
    for (const auto& s : sections) {
        const std::uint32_t count = m.HeaderWord(s.offset);
        if (count == 0) continue;
        if (full) f(s.heading);
        for (std::uint32_t n = count; n > 0 && !m.ReadError; --n) {
            TDnsRecord* r = ReadRecord(m);
            // Written before ReadError is looked at, so the record that breaks the message is
            // still shown with what could be read of it, just above the error line.
            WriteRecord(f, *r);
            FreeRecord(r);
        }
        if (full) f("");
    }
    if (m.ReadError) f(";; DNS format error");
    if (full) f(";; size = " + Text(Number(m.Length)));
}

}  // namespace dns_ops
