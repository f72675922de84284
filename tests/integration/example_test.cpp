// The example program of the README, run as its user would run it: against
// a daemon whose TAP adapter reaches Linux, where python3 echoes datagrams.
#include <string>

#include <gtest/gtest.h>

#include "tests/integration/netns.h"

using namespace quenlo_test;

namespace {

class Example : public TapPeerTest {};

TEST_F(Example, UdpEchoThroughTheStack) {
    auto echo = PythonPeer(
        "import socket, sys\n"
        "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind((sys.argv[1], 7001)); u.settimeout(30)\n"
        "print('listening', flush=True)\n"
        "data, peer = u.recvfrom(2048); u.sendto(b'echo: ' + data, peer)\n",
        {kLinux});
    ASSERT_TRUE(echo->WaitFor("listening")) << echo->Log();
    Output o = RunCommand({UDP_ECHO_PATH, kLinux, "7001", "hello from the example"}, 30s);
    EXPECT_EQ(o.code, 0) << o.text;
    EXPECT_NE(o.text.find("sent from port "), std::string::npos) << o.text;
    EXPECT_NE(o.text.find(std::string("received \"echo: hello from the example\" from ") + kLinux + ":7001"),
              std::string::npos)
        << o.text;
    // Without a daemon it says why and fails.
    Output none = RunCommand({"env", "QUENLO_ROOT=" + root_.path() + "/none", UDP_ECHO_PATH, kLinux, "7001"}, 30s);
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.text.find("error 10091: the zelk_nt daemon is not running"), std::string::npos) << none.text;
}

}  // namespace
