// Started by the program-start tests: writes its arguments (after the first,
// which names the output file) and its open descriptors, NUL-separated, to
// that file, through a temporary name so that the file appears complete.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string out = argv[1], temp = out + ".part";
    // The descriptors are listed before the output file adds one.
    std::string fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 3;
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        fds += e->d_name;
        fds += '\0';
    }
    closedir(d);
    {
        std::ofstream f(temp, std::ios::binary);
        for (int i = 2; i < argc; ++i) f << argv[i] << '\0';
        f << "--fds" << '\0' << fds;
    }
    return rename(temp.c_str(), out.c_str()) == 0 ? 0 : 4;
}
