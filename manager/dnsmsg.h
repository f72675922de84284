// The manager's DNS wire codec: a message buffer that builds a query and
// reads a reply (name compression both ways), one resource record, and the
// routines that read, check, compare and free records.
//
// The buffer holds a whole TCP message (65535 bytes), while writing stops at
// Capacity. Every read is bounded by Length and every write by Capacity, so
// no input can move a cursor past the buffer: a read that does not fit sets
// ReadError and leaves ReadPos at Length, a write that does not fit sets
// WriteError and leaves Length where it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/services/shortstring.h"

namespace dns_ops {

// Record types and the class the codec and the record text know by name.
enum : std::uint16_t {
    kTypeA = 1,
    kTypeNS = 2,
    kTypeMD = 3,
    kTypeMF = 4,
    kTypeCNAME = 5,
    kTypeSOA = 6,
    kTypeMB = 7,
    kTypeMG = 8,
    kTypeMR = 9,
    kTypeNULL = 10,
    kTypeWKS = 11,
    kTypePTR = 12,
    kTypeHINFO = 13,
    kTypeMINFO = 14,
    kTypeMX = 15,
    kTypeTXT = 16,
    kTypeAAAA = 28,
    kTypeAXFR = 252,
    kTypeMAILB = 253,
    kTypeMAILA = 254,
    kTypeANY = 255,
    kClassIN = 1,
};

// Offsets of the six big-endian header words.
enum : std::size_t {
    kHeaderId = 0,
    kHeaderFlags = 2,
    kHeaderQuestions = 4,
    kHeaderAnswers = 6,
    kHeaderAuthority = 8,
    kHeaderAdditional = 10,
    kHeaderSize = 12,
};

// Heap short strings: nullptr for none (the empty text), else a block of
// length + 1 bytes holding the length-prefixed text.
using DnsStr = std::uint8_t*;
DnsStr DnsNewStr(const ShortString& s);
void DnsDisposeStr(DnsStr p);
ShortString DnsStrOf(DnsStr p);

struct TDnsMessage {
    static constexpr std::size_t kArea = 65535;  // the largest TCP message

    // The message as it goes on the wire; bytes 0..11 are the header, which
    // the users read and write directly (HeaderWord, SetHeaderWord).
    std::uint8_t Data[kArea]{};
    std::uint16_t ReadPos;   // read cursor, never past Length
    std::uint16_t Capacity;  // the largest Length writing may reach
    std::uint16_t Length;    // valid bytes; the user sets it after a receive
    bool WriteError;         // an append did not fit or a name was refused
    bool ReadError;          // a read ran past Length or met a malformed name

    explicit TDnsMessage(std::uint16_t capacity) { Init(capacity); }

    void Init(std::uint16_t capacity);  // ReadPos = Length = 12, flags cleared
    void Done();                        // Capacity := 0: nothing more is written
    void Clear();   // new body after the header; WriteError cleared
    void Rewind();  // read from 12 again; ReadError cleared

    std::uint16_t HeaderWord(std::size_t offset) const;
    void SetHeaderWord(std::size_t offset, std::uint16_t value);

    std::uint8_t GetByte();
    std::uint16_t GetWord();
    std::uint16_t GetWordAt(std::uint16_t& pos);
    std::uint32_t GetLong();  // big-endian, as a host value
    void GetAddr16(std::uint8_t (&a)[16]);
    // A character-string, cut to max characters.
    void GetString(ShortString& s, std::size_t max);
    void ReadString(ShortString& s) { GetString(s, 255); }

    // The name at pos without its trailing dot (empty for the root). pos ends
    // just after the name as it stands there: after its zero byte or after
    // its first pointer. A malformed, too long or looping name is empty and
    // sets ReadError.
    void ReadNameAt(std::uint16_t& pos, ShortString& name, std::size_t max);
    void ReadName(ShortString& name);

    void PutWord(std::uint16_t w);
    // The first offset from 12 at which a name equal to text (case matters)
    // decodes, usable as a compression pointer; 0 when there is none.
    std::uint16_t FindName(const ShortString& text);
    // Appends a name given as dot-separated labels ("." or "" is the root, one
    // trailing dot is allowed), pointing at an earlier copy of its longest
    // suffix. Empty labels, labels over 63 bytes and names whose wire form
    // passes 255 bytes are refused; a refused or unfitting name is dropped
    // whole and sets WriteError.
    void WriteName(const ShortString& text);

private:
    enum class NameEnd { Complete, Ambiguous, Failed };
    NameEnd DecodeName(std::uint16_t& pos, ShortString& name, std::size_t max);
};

struct TDnsRecord {
    DnsStr Name = nullptr;  // owner name without trailing dot; none for the root
    std::uint16_t Class = 0;
    std::uint32_t TTL = 0;
    DnsStr Text1 = nullptr;
    DnsStr Text2 = nullptr;
    std::uint16_t Type = 0;
    union RecordData {
        std::uint8_t Bytes[20];
        std::uint32_t Address;  // A: network byte order
        std::uint32_t Preference;  // MX
        struct {
            std::uint32_t Serial, Refresh, Retry, Expire, Minimum;
        } Soa;
        std::uint8_t Address6[16];  // AAAA
        struct {
            std::uint32_t Address;  // network byte order
            std::uint8_t Protocol;
            std::uint32_t Zero;
        } Wks;
    } Data{};
};
static_assert(sizeof(TDnsRecord::RecordData) == 20, "a record's data area is 20 bytes");

// A new record read at ReadPos; returned also when the message is bad
// (ReadError set, texts possibly empty). The caller frees it.
TDnsRecord* ReadRecord(TDnsMessage& m);
void FreeRecord(TDnsRecord* r);
// True when every question and record the header counts parses.
bool CheckMessage(TDnsMessage& m);
// Same owner, type and class (names and texts compared in lower case) and
// the same data for the types the codec reads; other types compare equal.
bool SameRecord(const TDnsRecord& a, const TDnsRecord& b);

}  // namespace dns_ops
