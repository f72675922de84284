// Packing of the database records into one caller's buffer (the thread's
// storage for the blocking calls, the application's buffer for the
// asynchronous ones), and the look-ups behind both.
#pragma once

#include <cstddef>
#include <string>

#include "winsock/resolver.h"
#include "winsock/winsock.h"

namespace wsock32::netdb {

// The record and everything it points to inside buf; the bytes used, or -1
// when buflen is too small.
int PackHost(const resolver::Host& host, char* buf, int buflen);
int PackService(const std::vector<std::string>& row, char* buf, int buflen);
int PackProtocol(const std::vector<std::string>& row, char* buf, int buflen);

// The row of the services file ("name port/proto aliases...") as
// {name, port, proto, aliases...}; 0 when found, else WSANO_DATA.
int FindService(const char* name, int port, const char* proto, std::vector<std::string>* row);
// The protocols file ("name number aliases...").
int FindProtocol(const char* name, int number, std::vector<std::string>* row);

}  // namespace wsock32::netdb
