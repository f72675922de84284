/*
 * Builds DNS queries and takes replies apart over one message buffer. Reading goes through a
 * cursor that GetByte, GetWord, GetLong and DecodeName advance, and ReadRecord strings these steps
 * together into a heap record that FreeRecord releases. Writing appends at Length through PutWord
 * and WriteName, which asks FindName for an earlier copy to point at. Errors are not returned but
 * gathered in ReadError and WriteError, so a caller may do several steps and test the flag
 * afterwards. ReadError stays set until Rewind, Init or FindName clears it, and a name read while
 * it is set comes out empty.
 */
#include "manager/dnsmsg.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "client/common/strstuff.h"
#include "client/common/ipdef.h"

namespace dns_ops {

namespace {

constexpr int kNameSteps = 1000;          // labels and pointers of one name
constexpr std::size_t kMaxLabel = 63;     // RFC 1035 label limit
constexpr std::size_t kMaxWireName = 255;  // RFC 1035 name limit, length bytes included
constexpr std::size_t kPointerReach = 0x4000;  // a pointer holds 14 bits

// Four bytes as they stand, for addresses kept in network byte order.
std::uint32_t GetAddress(TDnsMessage& m) {
    const std::uint32_t v = m.GetLong();
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    std::uint32_t a;
    std::memcpy(&a, b, 4);
    return a;
}

// Moves the cursor to the end of the record data, which must lie between
// what was read of it and the end of the message.
void SkipTo(TDnsMessage& m, std::size_t end) {
    // start + rdlength can pass 65535, so end stays a size_t until it has been compared with
    // Length. An end behind the cursor is an error too and leaves the cursor where it is.
    if (end > m.Length) {
        m.ReadError = true;
        m.ReadPos = m.Length;
    } else if (end < m.ReadPos) {
        m.ReadError = true;
    } else {
        m.ReadPos = static_cast<std::uint16_t>(end);
    }
}

// The root and a malformed name both come back as nullptr; only ReadError tells them apart.
DnsStr NameText(TDnsMessage& m) {
    ShortString s;
    m.ReadName(s);
    return DnsNewStr(s);
}

DnsStr StringText(TDnsMessage& m) {
    ShortString s;
    m.ReadString(s);
    return DnsNewStr(s);
}

// nullptr reads as the empty text, so two root owners compare equal.
bool SameText(DnsStr a, DnsStr b) { return strstuff::LOWER(DnsStrOf(a)) == strstuff::LOWER(DnsStrOf(b)); }

}  // namespace

// There is no terminating zero, so the block must be read through DnsStrOf. The caller owns it and
// gives it back to DnsDisposeStr.
DnsStr DnsNewStr(const ShortString& s) {
    if (s.empty()) return nullptr;
    auto* p = new std::uint8_t[s.size() + 1];
    p[0] = s.len;
    std::memcpy(p + 1, s.text, s.size());
    return p;
}

void DnsDisposeStr(DnsStr p) { delete[] p; }

ShortString DnsStrOf(DnsStr p) {
    if (p == nullptr) return {};
    return ShortString(std::string_view(reinterpret_cast<const char*>(p + 1), p[0]));
}

// The header bytes in Data are left as they are. A capacity below 14 leaves no room for even one
// word, since Length already starts at 12.
void TDnsMessage::Init(std::uint16_t capacity) {
    Capacity = capacity;
    ReadPos = kHeaderSize;
    Length = kHeaderSize;
    WriteError = false;
    ReadError = false;
}

void TDnsMessage::Done() { Capacity = 0; }

// ReadError and the header words keep their values, so the counts of an earlier use stay until
// they are set again.
void TDnsMessage::Clear() {
    ReadPos = kHeaderSize;
    Length = kHeaderSize;
    WriteError = false;
}

void TDnsMessage::Rewind() {
    ReadPos = kHeaderSize;
    ReadError = false;
}

// Reads Data directly and not through the cursor, so it neither moves ReadPos nor looks at Length.
std::uint16_t TDnsMessage::HeaderWord(std::size_t offset) const {
    return static_cast<std::uint16_t>(Data[offset] << 8 | Data[offset + 1]);
}

void TDnsMessage::SetHeaderWord(std::size_t offset, std::uint16_t value) {
    Data[offset] = static_cast<std::uint8_t>(value >> 8);
    Data[offset + 1] = static_cast<std::uint8_t>(value);
}

std::uint8_t TDnsMessage::GetByte() {
    if (ReadPos >= Length) {
        ReadError = true;
        ReadPos = Length;
        return 0;
    }
    return Data[ReadPos++];
}

// The cursor is a parameter so that DecodeName can read a pointer at a position of its own without
// moving ReadPos. Both bytes must be there: with Length 20, 18 is the last position that works.
std::uint16_t TDnsMessage::GetWordAt(std::uint16_t& pos) {
    if (std::size_t{pos} + 2 > Length) {
        ReadError = true;
        pos = Length;
        return 0;
    }
    const std::uint16_t w = static_cast<std::uint16_t>(Data[pos] << 8 | Data[pos + 1]);
    pos = static_cast<std::uint16_t>(pos + 2);
    return w;
}

std::uint16_t TDnsMessage::GetWord() { return GetWordAt(ReadPos); }

std::uint32_t TDnsMessage::GetLong() {
    if (std::size_t{ReadPos} + 4 > Length) {
        ReadError = true;
        ReadPos = Length;
        return 0;
    }
    const std::uint8_t* p = Data + ReadPos;
    ReadPos = static_cast<std::uint16_t>(ReadPos + 4);
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void TDnsMessage::GetAddr16(std::uint8_t (&a)[16]) {
    if (std::size_t{ReadPos} + 16 > Length) {
        ReadError = true;
        ReadPos = Length;
        return;
    }
    std::memcpy(a, Data + ReadPos, 16);
    ReadPos = static_cast<std::uint16_t>(ReadPos + 16);
}

// The cursor passes the whole string even when max cuts the copy: n = 40 with max 10 stores 10
// characters and moves on by 41 bytes. The last character stands at ReadPos + n, so that offset
// must lie below Length.
void TDnsMessage::GetString(ShortString& s, std::size_t max) {
    s = ShortString();
    if (ReadPos < Length) {
        const std::size_t n = Data[ReadPos];
        if (ReadPos + n < Length) {
            s.assign(std::string_view(reinterpret_cast<const char*>(Data + ReadPos + 1), std::min(n, max)));
            ReadPos = static_cast<std::uint16_t>(ReadPos + n + 1);
            return;
        }
    }
    ReadError = true;
    ReadPos = Length;
}

// Works in two stages: the plain labels from pos, then, after a first pointer, whatever it leads
// to. Labels behind the pointer do not move p, which becomes the new pos, so the caller carries on
// right behind the name as it stands. Every label is stored with a dot after it, and the dots at
// the end are dropped last. An Ambiguous name is fine to read, but FindName will not point at it.
TDnsMessage::NameEnd TDnsMessage::DecodeName(std::uint16_t& pos, ShortString& name, std::size_t max) {
    name = ShortString();
    max = std::min(max, ShortString::kMax);
    int steps = kNameSteps;
    bool ended = false;  // a zero byte or a pointer out of the message ended it
    bool cut = false;    // a pointer out of the message ended it
    bool dotted = false;  // a label holds a "." of its own
    // The label of c bytes after the length byte at `at`, when it lies inside
    // the message and the name stays within max; also behind a pointer.
    auto label = [&](std::size_t at, std::size_t c) {
        // The extra 1 is the dot added after the label, so max counts that dot too: with max 255
        // the finished name has at most 254 characters.
        if (at + c < Length && name.size() + c + 1 <= max) {
            if (std::memchr(Data + at + 1, '.', c) != nullptr) dotted = true;
            name.append(std::string_view(reinterpret_cast<const char*>(Data + at + 1), c));
            name.append('.');
            return true;
        }
        ReadError = true;
        return false;
    };

    std::size_t p = pos;
    bool pointer = false;
    std::uint8_t b = 0;
    do {
        // Offsets below 12 are header bytes and cannot start a label. Setting b to 0 ends the
        // loop, and ReadError makes the result Failed although ended is set below.
        if (p < kHeaderSize || p >= Length) {
            ReadError = true;
            b = 0;
        } else {
            b = Data[p];
        }
        // Both top bits set mark a pointer; C0 1D, for example, leads to offset 29.
        if (b >= 0xC0) {
            pointer = true;
            break;
        }
        if (b != 0) {
            if (label(p, b)) p += std::size_t{b} + 1;
        } else {
            p += 1;
            ended = true;
        }
        // Both loops draw on the same budget. A pointer that leads to itself uses it up and leaves
        // ended false, which is how the loop is recognised.
        --steps;
    } while (b != 0 && steps > 0 && !ReadError);

    if (pointer) {
        std::uint16_t at = static_cast<std::uint16_t>(p);
        std::size_t q = GetWordAt(at) & 0x3FFFu;
        // GetWordAt has moved at past both pointer bytes. If the second byte is missing it has set
        // ReadError, and the name fails at the end.
        p = at;
        std::uint8_t c = 0;
        bool target = true;  // q is where a pointer leads
        do {
            if (q < kHeaderSize || q >= Length) {
                // A pointer out of the message ends the name; running off
                // the end after a label is a read past Length.
                if (!target) ReadError = true;
                ended = cut = true;
                break;
            }
            c = Data[q];
            // Kept for the next round, where an offset outside the message is judged by how it was
            // reached, through a pointer or after a label.
            target = c >= 0xC0;
            if (c >= 0xC0) {
                std::uint16_t next = static_cast<std::uint16_t>(q);
                q = GetWordAt(next) & 0x3FFFu;
            } else if (c != 0) {
                if (label(q, c)) q += std::size_t{c} + 1;
            } else {
                ended = true;
            }
            --steps;
        } while (c != 0 && steps > 0 && !ReadError);
    }

    while (!name.empty() && name.text[name.len - 1] == '.') --name.len;
    if (!ended) ReadError = true;  // the steps ran out: a pointer loop
    if (ReadError) name = ShortString();
    // When the labels ran into the end of the message, p is one past Length here; the limit keeps
    // the cursor within the message.
    pos = static_cast<std::uint16_t>(std::min<std::size_t>(p, Length));
    if (ReadError) return NameEnd::Failed;
    return cut || dotted ? NameEnd::Ambiguous : NameEnd::Complete;
}

void TDnsMessage::ReadNameAt(std::uint16_t& pos, ShortString& name, std::size_t max) {
    DecodeName(pos, name, max);
}

void TDnsMessage::ReadName(ShortString& name) { ReadNameAt(ReadPos, name, 255); }

void TDnsMessage::PutWord(std::uint16_t w) {
    if (std::size_t{Length} + 2 > Capacity) {
        WriteError = true;
        return;
    }
    Data[Length] = static_cast<std::uint8_t>(w >> 8);
    Data[Length + 1] = static_cast<std::uint8_t>(w);
    Length = static_cast<std::uint16_t>(Length + 2);
}

// Every offset is tried, not just the starts of known names, so a position in the middle of a
// longer name can serve for its suffix.
std::uint16_t TDnsMessage::FindName(const ShortString& text) {
    // Passed over: a name cut short by a pointer out of the message (it would
    // read differently once more is appended), one whose text matches only
    // through a label holding a "." (a different name on the wire), and
    // offsets past the 14 bits of a pointer.
    const std::size_t end = std::min<std::size_t>(Length, kPointerReach);
    for (std::size_t o = kHeaderSize; o < end; ++o) {
        // DecodeName fails at once while ReadError is set, so each try starts with it cleared. An
        // earlier read error is therefore lost when a name is written.
        ReadError = false;
        std::uint16_t at = static_cast<std::uint16_t>(o);
        ShortString decoded;
        if (DecodeName(at, decoded, 255) == NameEnd::Complete && decoded == text) {
            ReadError = false;
            return static_cast<std::uint16_t>(o);
        }
    }
    ReadError = false;
    return 0;
}

void TDnsMessage::WriteName(const ShortString& text) {
    // After one failed write further names are ignored until Clear or Init resets the flag.
    if (WriteError) return;
    std::string_view t = text.view();
    if (t == ".") {
        t = {};
    } else if (!t.empty() && t.back() == '.') {
        t.remove_suffix(1);
    }
    if (!t.empty()) {
        std::size_t wire = 1;  // the zero byte
        // The test is <= so that an empty last label is seen: "a.." has become "a.", i reaches 2,
        // which is the size, and n = 0 refuses it. After a normal last label i is size + 1 and the
        // loop ends.
        for (std::size_t i = 0; i <= t.size();) {
            std::size_t dot = t.find('.', i);
            if (dot == std::string_view::npos) dot = t.size();
            const std::size_t n = dot - i;
            if (n == 0 || n > kMaxLabel) {
                WriteError = true;
                return;
            }
            wire += n + 1;
            i = dot + 1;
        }
        if (wire > kMaxWireName) {
            WriteError = true;
            return;
        }
    }

    const std::uint16_t saved = Length;
    bool pointed = false;
    std::size_t i = 0;
    while (i < t.size() && !WriteError) {
        const std::uint16_t o = FindName(ShortString(t.substr(i)));
        // The 0 that FindName returns for no match fails this test, as its offsets start at 12.
        if (o >= kHeaderSize && o < Length) {
            PutWord(static_cast<std::uint16_t>(o | 0xC000u));
            pointed = true;
            break;
        }
        std::size_t dot = t.find('.', i);
        if (dot == std::string_view::npos) dot = t.size();
        const std::size_t n = dot - i;
        if (std::size_t{Length} + n + 1 > Capacity) {
            WriteError = true;
            break;
        }
        Data[Length] = static_cast<std::uint8_t>(n);
        std::memcpy(Data + Length + 1, t.data() + i, n);
        Length = static_cast<std::uint16_t>(Length + n + 1);
        i = dot + 1;
    }
    // A pointer ends a name by itself; only the root or a name written out to its last label needs
    // the zero byte.
    if (!pointed) {
        if (!WriteError && Length < Capacity) {
            Data[Length] = 0;
            Length = static_cast<std::uint16_t>(Length + 1);
        } else {
            WriteError = true;
        }
    }
    // Labels already appended are taken back, so no partial name stays in the message.
    if (WriteError) Length = saved;
}

TDnsRecord* ReadRecord(TDnsMessage& m) {
    auto* r = new TDnsRecord;
    r->Name = NameText(m);
    r->Type = m.GetWord();
    r->Class = m.GetWord();
    r->TTL = m.GetLong();
    const std::size_t rdlength = m.GetWord();
    const std::size_t start = m.ReadPos;
    switch (r->Type) {
    case kTypeA:
        r->Data.Address = GetAddress(m);
        break;
    case kTypeNS:
    case kTypeMD:
    case kTypeMF:
    case kTypeCNAME:
    case kTypeMB:
    case kTypeMG:
    case kTypeMR:
    case kTypePTR:
        r->Text1 = NameText(m);
        break;
    case kTypeSOA:
        r->Text1 = NameText(m);
        r->Text2 = NameText(m);
        r->Data.Soa.Serial = m.GetLong();
        r->Data.Soa.Refresh = m.GetLong();
        r->Data.Soa.Retry = m.GetLong();
        r->Data.Soa.Expire = m.GetLong();
        r->Data.Soa.Minimum = m.GetLong();
        break;
    case kTypeWKS:
        r->Data.Wks.Address = GetAddress(m);
        r->Data.Wks.Protocol = m.GetByte();
        r->Data.Wks.Zero = 0;
        SkipTo(m, start + rdlength);  // the port bitmap
        break;
    case kTypeHINFO:
        r->Text1 = StringText(m);
        r->Text2 = StringText(m);
        break;
    case kTypeMINFO:
        r->Text1 = NameText(m);
        r->Text2 = NameText(m);
        break;
    case kTypeMX:
        r->Data.Preference = m.GetWord();
        r->Text1 = NameText(m);
        break;
    case kTypeTXT:
        r->Text1 = StringText(m);  // the first character-string only
        break;
    case kTypeAAAA:
        // When fewer than 16 bytes are left, the array keeps the zeros it was created with.
        m.GetAddr16(r->Data.Address6);
        break;
    default:
        SkipTo(m, start + rdlength);
        break;
    }
    // The data must end exactly where rdlength says: an A record whose data starts at 40 with
    // rdlength 4 has to end at 44. Compressed names fit this rule, because rdlength counts the
    // bytes as they stand here and ReadName stops right behind a pointer.
    if (start + rdlength != m.ReadPos) m.ReadError = true;
    if (m.ReadPos > m.Length) {
        m.ReadPos = m.Length;
        m.ReadError = true;
    }
    return r;
}

void FreeRecord(TDnsRecord* r) {
    if (r == nullptr) return;
    DnsDisposeStr(r->Name);
    DnsDisposeStr(r->Text1);
    DnsDisposeStr(r->Text2);
    delete r;
}

// Leaves the cursor behind the last record, so a reader that follows has to Rewind first. A header
// count far above what the message holds does no harm, as the loops stop at the first read past
// Length.
bool CheckMessage(TDnsMessage& m) {
    m.Rewind();
    for (std::uint32_t n = m.HeaderWord(kHeaderQuestions); n > 0 && !m.ReadError; --n) {
        ShortString name;
        m.ReadName(name);
        m.GetWord();
        m.GetWord();
    }
    // The sections follow one another with no mark between them, so they must be read in this
    // order.
    for (std::size_t section : {kHeaderAnswers, kHeaderAuthority, kHeaderAdditional}) {
        for (std::uint32_t n = m.HeaderWord(section); n > 0 && !m.ReadError; --n) FreeRecord(ReadRecord(m));
    }
    return !m.ReadError;
}

// TTL is not compared, so records that differ only in their remaining lifetime count as the same.
bool SameRecord(const TDnsRecord& a, const TDnsRecord& b) {
    if (!SameText(a.Name, b.Name) || a.Type != b.Type || a.Class != b.Class) return false;
    switch (a.Type) {
    case kTypeA:
        return a.Data.Address == b.Data.Address;
    case kTypeNS:
    case kTypeMD:
    case kTypeMF:
    case kTypeCNAME:
    case kTypeMB:
    case kTypeMG:
    case kTypeMR:
    case kTypePTR:
    case kTypeTXT:
        return SameText(a.Text1, b.Text1);
    case kTypeSOA:
        return SameText(a.Text1, b.Text1) && SameText(a.Text2, b.Text2) &&
               a.Data.Soa.Serial == b.Data.Soa.Serial && a.Data.Soa.Refresh == b.Data.Soa.Refresh &&
               a.Data.Soa.Retry == b.Data.Soa.Retry && a.Data.Soa.Expire == b.Data.Soa.Expire &&
               a.Data.Soa.Minimum == b.Data.Soa.Minimum;
    case kTypeWKS:
        // The port bitmap was skipped by ReadRecord and is not kept, so two records that differ
        // only in their ports compare equal.
        return a.Data.Wks.Address == b.Data.Wks.Address && a.Data.Wks.Protocol == b.Data.Wks.Protocol;
    case kTypeHINFO:
    case kTypeMINFO:
        return SameText(a.Text1, b.Text1) && SameText(a.Text2, b.Text2);
    case kTypeMX:
        return SameText(a.Text1, b.Text1) && a.Data.Preference == b.Data.Preference;
    case kTypeAAAA:
        return ipdef::EQUAL_V6(a.Data.Address6, b.Data.Address6);
    default:
        return true;
    }
}

}  // namespace dns_ops
