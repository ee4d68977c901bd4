// Runs a libFuzzer target over files, without libFuzzer: the corpus and
// every input that once crashed the target are replayed by a plain build in
// the test suite.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

// Feeds each file named on the command line, and the entries directly inside each named folder, to
// the linked target one after another in this process. An input that makes the target abort
// therefore ends the whole replay, while a file that cannot be opened is counted as a failure and
// the rest still run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int RunFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return 0;
}

int main(int argc, char** argv) {
    int failures = 0;
    unsigned files = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "replay: no such file or folder %s\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            failures += RunFile(argv[i]);
            files++;
            continue;
        }
        DIR* dir = opendir(argv[i]);
        while (dirent* e = dir ? readdir(dir) : nullptr) {
            // Skips "." and "..", and hidden files with them.
            if (e->d_name[0] == '.') {
                continue;
            }
            failures += RunFile(std::string(argv[i]) + "/" + e->d_name);
            files++;
        }
        if (dir) {
            closedir(dir);
        }
    }
    printf("replay: %u inputs\n", files);
    // Zero inputs count as failure, so an empty corpus cannot pass unnoticed.
    return failures == 0 && files > 0 ? 0 : 1;
}
