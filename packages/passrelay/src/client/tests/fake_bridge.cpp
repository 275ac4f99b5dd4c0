// A scripted stand-in for the bridge: serves the pipe the way the real one
// does and then plays the script in $FAKE_BRIDGE_SCRIPT (a file, one step a
// line), so the client's failure paths can be driven exactly.
//
//   listen            create the socket and accept the client (first step
//                     unless the script wants the socket late or never)
//   read              read one request line; its id becomes {id}
//   peek              wait until a request has arrived, leaving it unread
//   send TEXT         write TEXT ({id} replaced) and "\n"
//   raw HEX           write these bytes as they are
//   pad N             write {"id":{id},"status":"ok","data":"xx..."} padded so
//                     the line with its "\n" is N bytes long
//   sleep MS          wait
//   exit CODE         end with that status
//   abort             end by SIGABRT
//   raise SIG         end by that signal (its default action)
//   ignore-term       ignore SIGTERM from here on
// Every request line read is appended to $FAKE_BRIDGE_LOG when set.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "protocol/line_reader.hpp"
#include "protocol/pipe_name.hpp"

namespace {

void write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

std::string replace_id(std::string s, const std::string& id) {
    for (auto p = s.find("{id}"); p != std::string::npos; p = s.find("{id}", p + id.size())) s.replace(p, 4, id);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    auto path = passrelay::pipe_name_to_socket_path(argv[1]);
    if (!path || !passrelay::prepare_socket_folder(*path)) return 2;
    const char* script_path = std::getenv("FAKE_BRIDGE_SCRIPT");
    const char* log_path = std::getenv("FAKE_BRIDGE_LOG");
    std::ifstream script(script_path ? script_path : "");
    int client = -1;
    std::unique_ptr<passrelay::LineReader> reader;
    std::string id = "0";
    std::string line;
    while (std::getline(script, line)) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        std::string rest;
        std::getline(in, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (op == "listen") {
            int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path->c_str(), sizeof addr.sun_path - 1);
            ::unlink(path->c_str());
            if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0) return 3;
            client = ::accept(s, nullptr, nullptr);
            ::close(s);
            ::unlink(path->c_str());
            reader = std::make_unique<passrelay::LineReader>(client);
        } else if (op == "read") {
            auto l = reader->read_line();
            if (!l || !*l) return 4;
            std::string req = **l;
            if (log_path) std::ofstream(log_path, std::ios::app) << req;
            auto p = req.find("\"id\":");
            if (p != std::string::npos) id = req.substr(p + 5, req.find_first_not_of("0123456789", p + 5) - p - 5);
        } else if (op == "peek") {
            pollfd p{client, POLLIN, 0};
            while (::poll(&p, 1, -1) < 0) {}
        } else if (op == "send") {
            write_all(client, replace_id(rest, id) + "\n");
        } else if (op == "raw") {
            std::string bytes;
            for (std::size_t i = 0; i + 1 < rest.size(); i += 2)
                bytes.push_back(static_cast<char>(std::stoi(rest.substr(i, 2), nullptr, 16)));
            write_all(client, bytes);
        } else if (op == "pad") {
            std::size_t n = std::stoul(rest);
            std::string head = "{\"id\":" + id + ",\"status\":\"ok\",\"data\":\"";
            std::string tail = "\"}\n";
            write_all(client, head + std::string(n - head.size() - tail.size(), 'x') + tail);
        } else if (op == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
        } else if (op == "exit") {
            return std::stoi(rest);
        } else if (op == "ignore-term") {
            ::signal(SIGTERM, SIG_IGN);
        } else if (op == "raise") {
            const int sig = std::stoi(rest);
            ::signal(sig, SIG_DFL);
            ::raise(sig);
        } else if (op == "abort") {
            ::signal(SIGABRT, SIG_DFL);
            std::abort();
        }
    }
    return 0;
}
