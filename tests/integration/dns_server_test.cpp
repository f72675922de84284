// The DNS codec against a real authoritative server: nsd serves a small zone
// on 192.0.2.1 in a namespace of the test's own; queries built by the codec
// go out over a Linux UDP socket made in that namespace, and the replies,
// with nsd's own name compression, are read and printed by the codec.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "manager/dnsmsg.h"
#include "manager/dnstext.h"
#include "tests/integration/netns.h"
#include "tests/integration/nsd_config.h"

namespace {

using namespace quenlo_test;
using dns_ops::TDnsMessage;

const char* const kZone = R"($ORIGIN example.org.
$TTL 3600
@     IN SOA   ns1.example.org. hostmaster.example.org. ( 2026121901 7200 900 1209600 300 )
@     IN NS    ns1
@     IN MX    10 mail
@     IN TXT   "hello world"
ns1   IN A     192.0.2.1
mail  IN A     192.0.2.25
www   IN A     192.0.2.80
www   IN AAAA  2001:db8::80
alias IN CNAME www
info  IN HINFO "i386" "Linux"
)";

class DnsServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string missing;
        if (geteuid() != 0) missing = "the test makes a network namespace (root)";
        else if (RunCommand({"nsd", "-v"}).code != 0) missing = "nsd is not installed";
        if (!missing.empty()) {
            skip_ = missing;
            return;
        }
        char tmpl[64];
        snprintf(tmpl, sizeof tmpl, "/tmp/quenlo-dns-nsd-%d-XXXXXX", getpid());
        if (mkdtemp(tmpl) == nullptr) {
            skip_ = "no temporary folder";
            return;
        }
        dir_ = tmpl;
        std::ofstream(dir_ + "/example.org.zone") << kZone;
        std::ofstream(dir_ + "/nsd.conf") << NsdConfig(dir_, "192.0.2.1", {{"example.org", "example.org.zone"}});
        ns_ = new Netns();
        if (!ns_->ok()) return;
        RunCommand({"ip", "-n", ns_->name(), "addr", "add", "192.0.2.1/24", "dev", "lo"});
        nsd_ = new Background(ns_->In({"nsd", "-d", "-c", dir_ + "/nsd.conf"}), dir_ + "/nsd.log");
        started_ = nsd_->WaitFor("nsd started");
        sock_ = SocketInNamespace(ns_->name());
    }

    static void TearDownTestSuite() {
        if (sock_ >= 0) close(sock_);
        if (nsd_ != nullptr) nsd_->Interrupt();  // nsd ends its own children
        delete nsd_;
        delete ns_;
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    void SetUp() override {
        if (!skip_.empty()) {
            if (InCi()) FAIL() << skip_;
            GTEST_SKIP() << skip_;
        }
        ASSERT_TRUE(ns_->ok()) << ns_->why();
        ASSERT_TRUE(started_) << nsd_->Log();
        ASSERT_GE(sock_, 0);
    }

    // A UDP socket of the namespace, connected to the server: made on a
    // thread that alone enters the namespace.
    static int SocketInNamespace(const std::string& ns) {
        int fd = -1;
        std::thread t([&] {
            int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsfd < 0) return;
            if (setns(nsfd, CLONE_NEWNET) == 0) {
                fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(53);
                to.sin_addr.s_addr = inet_addr("192.0.2.1");
                if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                    close(fd);
                    fd = -1;
                }
            }
            close(nsfd);
        });
        t.join();
        return fd;
    }

    // Sends the query and waits for its reply (three tries, 2 s each).
    static std::unique_ptr<TDnsMessage> Ask(const std::string& name, std::uint16_t type) {
        static std::uint16_t id = 0x5100;
        auto m = std::make_unique<TDnsMessage>(1024);
        m->SetHeaderWord(dns_ops::kHeaderId, ++id);
        m->SetHeaderWord(dns_ops::kHeaderFlags, 0x0100);
        m->SetHeaderWord(dns_ops::kHeaderQuestions, 1);
        for (std::size_t w : {dns_ops::kHeaderAnswers, dns_ops::kHeaderAuthority, dns_ops::kHeaderAdditional}) {
            m->SetHeaderWord(w, 0);
        }
        m->Clear();
        m->WriteName(ShortString(name));
        m->PutWord(type);
        m->PutWord(dns_ops::kClassIN);
        EXPECT_FALSE(m->WriteError);
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (send(sock_, m->Data, m->Length, 0) != m->Length) break;
            pollfd p{sock_, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1) continue;
            const ssize_t n = recv(sock_, m->Data, TDnsMessage::kArea, 0);
            if (n >= 12 && m->HeaderWord(dns_ops::kHeaderId) == id) {
                m->Length = static_cast<std::uint16_t>(n);
                return m;
            }
        }
        ADD_FAILURE() << "no reply for " << name;
        return nullptr;
    }

    // The lines of the answer section as printed.
    static std::vector<std::string> Answers(TDnsMessage& m) {
        std::vector<std::string> lines;
        dns_ops::PrintMessage([&lines](std::string_view l) { lines.emplace_back(l); }, m, true);
        std::vector<std::string> answers;
        bool in = false;
        for (const std::string& l : lines) {
            if (l == ";; ANSWERS:") in = true;
            else if (l.empty()) in = false;
            else if (in) answers.push_back(l);
            EXPECT_NE(l, ";; DNS format error") << m.Length;
        }
        return answers;
    }

    static inline std::string skip_;
    static inline std::string dir_;
    static inline Netns* ns_ = nullptr;
    static inline Background* nsd_ = nullptr;
    static inline bool started_ = false;
    static inline int sock_ = -1;
};

TEST_F(DnsServerTest, AnswersReadAndPrinted) {
    const std::string b30(30, ' ');
    const struct {
        const char* name;
        std::uint16_t type;
        std::vector<std::string> answers;
    } cases[] = {
        {"www.example.org", 1, {"www.example.org.                    3600  A       192.0.2.80"}},
        {"WWW.Example.org.", 28, {"WWW.Example.org.                    3600  AAAA    2001:DB8::80"}},
        {"example.org", 15, {"example.org.                        3600  MX      10  mail.example.org."}},
        {"alias.example.org", 1,
         {"alias.example.org.                  3600  CNAME   www.example.org.",
          "www.example.org.                    3600  A       192.0.2.80"}},
        {"info.example.org", 13, {"info.example.org.                   3600  HINFO   i386. (", b30 + "Linux."}},
        {"example.org", 16, {"example.org.                        3600  TXT     hello world."}},
        {"example.org", 6,
         {"example.org.                        3600  SOA     ns1.example.org. (",
          b30 + "hostmaster.example.org.",
          "                    2026121901   ; serial",
          "                          7200   ; refresh",
          "                           900   ; retry",
          "                       1209600   ; expire",
          "                           300)  ; minimum"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
        auto m = Ask(c.name, c.type);
        if (!m) continue;
        EXPECT_TRUE(dns_ops::CheckMessage(*m));
        EXPECT_EQ(m->HeaderWord(dns_ops::kHeaderFlags) & 0x800F, 0x8000);  // a reply, no error
        EXPECT_EQ(Answers(*m), c.answers);
    }
}

TEST_F(DnsServerTest, MissingNameAndCompressedAdditionals) {
    auto m = Ask("nosuch.example.org", 1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->HeaderWord(dns_ops::kHeaderFlags) & 0x000F, 3);  // name error
    EXPECT_TRUE(dns_ops::CheckMessage(*m));
    EXPECT_TRUE(Answers(*m).empty());

    // The NS answer brings the server's address along, all names compressed.
    m = Ask("example.org", 2);
    ASSERT_TRUE(m);
    std::vector<std::string> lines;
    dns_ops::PrintMessage([&lines](std::string_view l) { lines.emplace_back(l); }, *m, true);
    const std::vector<std::string> tail = {
        ";; ANSWERS:",
        "example.org.                        3600  NS      ns1.example.org.",
        "",
        ";; ADDITIONAL RECORDS:",
        "ns1.example.org.                    3600  A       192.0.2.1",
        "",
        ";; size = " + std::to_string(m->Length),
    };
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(tail.size()), lines.end()), tail);
}

}  // namespace
