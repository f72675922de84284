// The DNS codec and record text under libFuzzer: each input is a reply as
// received (up to a whole TCP message), checked, printed, read record by
// record and compared, then its names are written into a query and read
// back. The seed replies in dns_seeds/ join the corpus.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "manager/dnsmsg.h"
#include "manager/dnstext.h"

namespace {

std::vector<char*> g_args;
std::string g_seeds = DNS_SEED_DIR;

bool IsDir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// When every input named is a corpus folder (a fuzzing run, not a replay of
// files), the seed folder is one more.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    bool folders = false;
    for (int i = 1; i < *argc; ++i) {
        if ((*argv)[i][0] == '-') continue;
        if (!IsDir((*argv)[i])) return 0;
        folders = true;
    }
    if (!folders || !IsDir(g_seeds.c_str())) return 0;
    g_args.assign(*argv, *argv + *argc);
    g_args.push_back(g_seeds.data());
    g_args.push_back(nullptr);
    *argc = static_cast<int>(g_args.size() - 1);
    *argv = g_args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dns_ops;
    if (size > TDnsMessage::kArea) return 0;
    auto m = std::make_unique<TDnsMessage>(1024);
    std::memcpy(m->Data, data, size);
    m->Length = static_cast<std::uint16_t>(size);

    const bool ok = CheckMessage(*m);
    std::size_t chars = 0;
    const TextOut out = [&chars](std::string_view line) { chars += line.size(); };
    PrintMessage(out, *m, true);
    if (ok != !m->ReadError) std::abort();  // the print reads what the check reads

    // Every record in turn, each compared with the first.
    m->Rewind();
    std::vector<ShortString> names;
    for (std::uint32_t n = m->HeaderWord(kHeaderQuestions); n > 0 && !m->ReadError; --n) {
        ShortString name;
        m->ReadName(name);
        m->GetWord();
        m->GetWord();
        names.push_back(name);
    }
    TDnsRecord* first = nullptr;
    for (int i = 0; i < 64 && !m->ReadError && m->ReadPos < m->Length; ++i) {
        TDnsRecord* r = ReadRecord(*m);
        if (m->ReadPos > m->Length) std::abort();
        names.push_back(DnsStrOf(r->Name));
        if (first == nullptr) {
            first = r;
            if (!SameRecord(*r, *r)) std::abort();
        } else {
            SameRecord(*first, *r);
            FreeRecord(r);
        }
    }
    FreeRecord(first);

    // Names read are written into a query and read back unchanged.
    TDnsMessage q(1024);
    std::vector<ShortString> written;
    for (const ShortString& name : names) {
        if (written.size() == 8 || q.Length > 256) break;  // compression search is quadratic
        const std::uint16_t before = q.Length;
        q.WriteName(name);
        if (q.WriteError) {
            if (q.Length != before) std::abort();
            q.WriteError = false;
            continue;
        }
        written.push_back(name);
    }
    q.Rewind();
    for (const ShortString& name : written) {
        ShortString back;
        q.ReadName(back);
        if (q.ReadError || !(back == name)) std::abort();
    }
    if (q.ReadPos != q.Length) std::abort();
    return 0;
}
