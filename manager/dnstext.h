// DNS records and whole replies as master-file style text with ";;"
// comment lines, for the manager's DNS query tool.
#pragma once

#include <functional>
#include <string_view>

#include "manager/dnsmsg.h"

namespace dns_ops {

// The text file the lines go to: one call per line, without its line end.
using TextOut = std::function<void(std::string_view line)>;

// One record as one line, or seven for SOA and two for HINFO and MINFO.
void WriteRecord(const TextOut& f, const TDnsRecord& record);
// The questions and records of a message; full adds the header line, the
// section headings, blank lines and the size. A message that does not parse
// ends with ";; DNS format error".
void PrintMessage(const TextOut& f, TDnsMessage& message, bool full);

}  // namespace dns_ops
