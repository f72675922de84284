// The configuration of an nsd that a test runs in the foreground: zones
// from `dir`, served on address, port 53, with nothing kept outside `dir`.
#pragma once

#include <string>
#include <vector>

namespace quenlo_test {

struct NsdZone {
    std::string name;
    std::string file;        // in dir
    bool transfers = false;  // zone transfers to anyone
};

inline std::string NsdConfig(const std::string& dir, const std::string& address, const std::vector<NsdZone>& zones) {
    std::string c = "server:\n  ip-address: " + address + "\n  port: 53\n" +
                    "  username: \"\"\n  chroot: \"\"\n  database: \"\"\n" + "  zonesdir: \"" + dir + "\"\n" +
                    "  zonelistfile: \"" + dir + "/zone.list\"\n" + "  xfrdfile: \"" + dir + "/xfrd.state\"\n" +
                    "  xfrdir: \"" + dir + "\"\n" + "  pidfile: \"" + dir + "/nsd.pid\"\n" +
                    "  server-count: 1\n  verbosity: 1\n" + "remote-control:\n  control-enable: no\n";
    for (const NsdZone& z : zones) {
        c += "zone:\n  name: " + z.name + "\n  zonefile: " + z.file + "\n";
        if (z.transfers) c += "  provide-xfr: 0.0.0.0/0 NOKEY\n";
    }
    return c;
}

}  // namespace quenlo_test
