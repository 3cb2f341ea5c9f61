#ifndef BENCH_READER_PROCESSES_H
#define BENCH_READER_PROCESSES_H

// Copies of the running benchmark program, started again with other arguments as reader
// processes of their own (each with a library of its own, as separate applications are), on
// the processors the benchmark may use, driven over their standard input and output: each
// answers a line of the benchmark's with a line of its own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace benchreaders {

class Readers {
public:
    Readers(int count, const std::vector<std::string>& arguments)
    {
        std::vector<char*> argv;
        std::string self = "/proc/self/exe";
        argv.push_back(self.data());
        std::vector<std::string> copies = arguments;
        for (std::string& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (int i = 0; i < count; ++i) {
            int toChild[2], fromChild[2];
            if (pipe(toChild) != 0)
                break;
            if (pipe(fromChild) != 0) {
                close(toChild[0]);
                close(toChild[1]);
                break;
            }
            const pid_t pid = fork();
            if (pid == 0) {
                // Only calls a child of a threaded process may make, up to the exec.
                dup2(toChild[0], 0);
                dup2(fromChild[1], 1);
                close(toChild[1]);
                close(fromChild[0]);
                execv(argv[0], argv.data());
                _exit(127);
            }
            close(toChild[0]);
            close(fromChild[1]);
            if (pid < 0) {
                close(toChild[1]);
                close(fromChild[0]);
                break;
            }
            readers_.push_back({pid, fdopen(toChild[1], "w"), fdopen(fromChild[0], "r")});
        }
    }
    ~Readers()
    {
        for (Reader& r : readers_) {
            std::fclose(r.in);
            std::fclose(r.out);
            kill(r.pid, SIGKILL);
            waitpid(r.pid, nullptr, 0);
        }
    }
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;

    int count() const { return static_cast<int>(readers_.size()); }

    // Sends the line to every reader at once, then takes each one's answer: empty when one did
    // not answer.
    std::vector<std::string> ask(const std::string& line)
    {
        for (Reader& r : readers_) {
            std::fprintf(r.in, "%s\n", line.c_str());
            std::fflush(r.in);
        }
        std::vector<std::string> answers;
        char text[256];
        for (Reader& r : readers_) {
            if (std::fgets(text, sizeof text, r.out) == nullptr)
                return {};
            answers.emplace_back(text);
        }
        return answers;
    }

private:
    struct Reader {
        pid_t pid;
        FILE* in;
        FILE* out;
    };
    std::vector<Reader> readers_;
};

} // namespace benchreaders

#endif
