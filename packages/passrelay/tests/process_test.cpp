// Process-level tests against the real passrelay binaries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bridge_process.hpp"
#include "protocol/pipe_name.hpp"

namespace passrelay {
namespace {

using testing_support::BridgeProcess;
using testing_support::TempDir;

// One build of the bridge to test; the name is "64" or "32" and is also compared with the bitness
// the bridge logs.
struct Binary {
    const char* name;
    std::string path;
};

// GoogleTest finds this overload through the argument's namespace and uses it to print the
// parameter instead of its raw bytes.
void PrintTo(const Binary& b, std::ostream* os) { *os << b.name << "-bit bridge"; }

// The 64-bit build is required, the 32-bit one joins when the build defines its path.
std::vector<Binary> binaries() {
    std::vector<Binary> v{{"64", PASSRELAY_64}};
#ifdef PASSRELAY_32
    v.push_back({"32", PASSRELAY_32});
#endif
    return v;
}

// Runs its tests once per binary, with a fresh temp folder for each test that serves as the
// bridge's working area and holds its socket.
class BridgeProcessTest : public testing::TestWithParam<Binary> {
protected:
    void SetUp() override {
        auto runner = testing_support::runner_for(GetParam().path);
        // Skipping in SetUp returns at once and keeps the test body from running, so no test sees
        // prefix_ without a usable runner.
        if (!runner)
            GTEST_SKIP() << "this machine cannot run the " << GetParam().name
                         << "-bit bridge (no kernel support and no qemu-i386)";
        prefix_ = *runner;
    }
    // Runs to completion with arguments only (no client).
    int run_plain(const std::vector<std::string>& args, std::string& out, std::string& err) {
        // The exit is awaited before the two outputs are taken, so the program can write nothing
        // more after them. A missing exit status becomes -1, which matches none of the expected
        // codes.
        BridgeProcess p;
        EXPECT_TRUE(p.start(GetParam().path, args, dir_.path(), {}, prefix_));
        auto st = p.wait_exit();
        out = p.out();
        err = p.err();
        return st.value_or(-1);
    }
    // Starts the bridge on a socket path in the temp folder and connects to it; true means that
    // both worked. The connection is not tried when the start failed.
    bool start_served(BridgeProcess& p, std::vector<std::string> env = {}) {
        sock_ = dir_.file("bridge.sock");
        // gs_usb requests meet the simulated libusb with no adapter attached.
#ifdef SIM_LIBUSB_DIR_64
        std::string usb_dir = SIM_LIBUSB_DIR_64;
#ifdef SIM_LIBUSB_DIR_32
        // A process can load only libraries of its own bitness, so the 32-bit bridge needs a
        // library folder of its own.
        if (std::string(GetParam().name) == "32") usb_dir = SIM_LIBUSB_DIR_32;
#endif
        env.push_back("LD_LIBRARY_PATH=" + usb_dir);
        env.push_back("SIM_LIBUSB_SCRIPT=");
#endif
        return p.start(GetParam().path, {sock_}, dir_.path(), env, prefix_) && p.connect(sock_);
    }

    TempDir dir_;
    std::string sock_;
    std::vector<std::string> prefix_;
};

TEST_P(BridgeProcessTest, CommandLine) {
    std::string out, err;
    EXPECT_EQ(run_plain({"--version"}, out, err), 0);
    EXPECT_EQ(out, "passrelay 1.1.0\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(run_plain({"-V", "ignored"}, out, err), 0);
    EXPECT_EQ(out, "passrelay 1.1.0\n");

    // Without an argument the usage text goes to the error output and standard output stays empty,
    // so a caller reading the latter gets nothing to misread.
    EXPECT_EQ(run_plain({}, out, err), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Usage: passrelay.exe <pipe_name>\nExample: passrelay.exe \\\\.\\pipe\\quorvane-j2534-1234\n");

    // Other spellings of the flag are pipe names, which fail creation.
    for (const char* name : {"-v", "--VERSION"}) {
        EXPECT_EQ(run_plain({name}, out, err), 1) << name;
        EXPECT_EQ(out, "");
        std::string bits = GetParam().name;
        // Compares the log up to the fatal error. If that marker is missing, find gives npos and
        // substr keeps the whole text, and the next check fails.
        EXPECT_EQ(err.substr(0, err.find("[bridge] Fatal error: ")),
                  std::string("[bridge] Starting passrelay on pipe: ") + name + "\n[bridge] Process bitness: " + bits +
                      "-bit\n");
        EXPECT_NE(err.find("[bridge] Fatal error: Invalid pipe name \""), std::string::npos) << err;
    }
}

// One client session through every framing rule and refusal; the bridge keeps serving.
TEST_P(BridgeProcessTest, SessionFramingAndRefusals) {
    BridgeProcess p;
    ASSERT_TRUE(start_served(p));
    struct Exchange {
        std::string sent;      // raw bytes, framing included
        std::string expected;  // "" = no answer expected for this line
    };
    // Ids 5 to 8 stand in the refused lines, yet the answers carry id 0: a line that fails to
    // parse is not answered under its own id. Columns count from 1 without the line ending, so
    // three blanks fail at column 3 and the "j" of " junk" is column 27. Ids 11 and 13 are refused
    // for their options although their paths name libraries, so the options are judged first.
    const Exchange exchanges[] = {
        {"{\"id\":1,\"method\":\"Close\"}\r\n", R"({"id":1,"status":"ok","data":null})"},
        {"\r\n", ""},
        {"\n", ""},
        {"   \n",
         R"({"id":0,"status":"error","code":-1,"message":"Parse error: EOF while parsing a value at line 1 column 3"})"},
        {"{\"id\":5,\"method\":\"Close\"} junk\n",
         R"({"id":0,"status":"error","code":-1,"message":"Parse error: trailing characters at line 1 column 27"})"},
        {"{\"id\":6,\"method\":\"Close\",\"params\":{}}\n",
         R"({"id":0,"status":"error","code":-1,"message":"Parse error: invalid type: map, expected unit variant Request::Close at line 1 column 37"})"},
        {"{\"id\":7,\"method\":\"GetConfig\",\"params\":{\"parameter\":25.0}}\n",
         R"({"id":0,"status":"error","code":-1,"message":"Parse error: invalid type: floating point `25.0`, expected u32 at line 1 column 57"})"},
        {"{\"id\":8,\"id\":8,\"method\":\"Close\"}\n",
         R"({"id":0,"status":"error","code":-1,"message":"Parse error: duplicate field `id` at line 1 column 13"})"},
        {"{\"id\":9,\"method\":\"SendCanFrames\",\"params\":{\"frames\":[[1,[1,2]]],\"timeout_ms\":25}}\n",
         R"({"id":9,"status":"error","code":-1,"message":"Not connected"})"},
        {"{\"id\":10,\"method\":\"EnumerateNativeCanDevices\"}\n",
         R"({"id":10,"status":"ok","data":{"native_devices":[]}})"},
        {"{\"id\":11,\"method\":\"OpenCan\",\"params\":{\"dll_path\":\"/"
         "x.so\",\"options\":{\"nominal_bitrate\":500000,\"data_bitrate\":null,\"device_name\":null,\"listen_only\":"
         "true}}}\n",
         R"({"id":11,"status":"error","code":-1,"message":"ERR_J2534_LISTEN_ONLY_UNSUPPORTED: loopback control does not silence the CAN controller"})"},
        {"{\"id\":12,\"method\":\"OpenNativeCan\",\"params\":{\"selector\":\"gs_usb:1d50:606f:*\",\"options\":{"
         "\"nominal_bitrate\":500000,\"data_bitrate\":null,\"device_name\":null,\"listen_only\":true}}}\n",
         R"({"id":12,"status":"error","code":-1,"message":"Expected exactly one gs_usb 1d50:606f; found 0"})"},
        {"{\"id\":13,\"method\":\"Open\",\"params\":{\"dll_path\":\"/nonexistent/"
         "lib.so\",\"protocol_id\":32785,\"baud_rate\":500000}}\n",
         R"({"id":13,"status":"error","code":-1,"message":"ERR_J2534_FD_CONFIG: use OpenCan with an explicit data bitrate"})"},
        {"{\"id\":14,\"method\":\"ReadMessages\",\"params\":{\"timeout_ms\":0}}\n",
         R"({"id":14,"status":"error","code":-1,"message":"Not connected"})"},
    };
    for (const auto& x : exchanges) {
        ASSERT_TRUE(p.send_raw(x.sent));
        // Silence is checked indirectly: if the bridge did answer an empty line, the next exchange
        // would read that answer and fail its comparison.
        if (x.expected.empty()) continue;
        auto line = p.read_line();
        ASSERT_TRUE(line.has_value()) << x.sent;
        EXPECT_EQ(*line, x.expected) << x.sent;
    }
    // A request written one byte at a time is read as one line.
    for (char c : std::string("{\"id\":20,\"method\":\"Close\"}\n")) ASSERT_TRUE(p.send_raw(std::string(1, c)));
    EXPECT_EQ(p.read_line(), R"({"id":20,"status":"ok","data":null})");
    // Several requests in one write are answered in order.
    ASSERT_TRUE(p.send_raw("{\"id\":21,\"method\":\"Close\"}\n{\"id\":22,\"method\":\"Close\"}\n"));
    EXPECT_EQ(p.read_line(), R"({"id":21,"status":"ok","data":null})");
    EXPECT_EQ(p.read_line(), R"({"id":22,"status":"ok","data":null})");
    // The last line needs no line feed when the input ends after it; its carriage
    // return stays, and reads as JSON whitespace.
    ASSERT_TRUE(p.send_raw("{\"id\":23,\"method\":\"Close\"}\r"));
    // Closing just the sending side lets the bridge see the end of the input while its last answer
    // can still be read.
    p.close_write();
    EXPECT_EQ(p.read_line(), R"({"id":23,"status":"ok","data":null})");
    // No further line means that the bridge closed the connection after answering the unfinished
    // line.
    EXPECT_EQ(p.read_line(), std::nullopt);
    EXPECT_EQ(p.wait_exit(), 0);
    // Taken after the exit, so the check on how the log ends sees its real end.
    std::string err = p.err();
    EXPECT_NE(err.find("[bridge] Waiting for client connection...\n[bridge] Client connected\n"), std::string::npos);
    EXPECT_NE(err.find("[bridge] Parse error: EOF while parsing a value at line 1 column 3\n"), std::string::npos);
    // The session ended through the end of the input, and the log must not claim a requested
    // shutdown.
    EXPECT_EQ(err.find("Shutdown requested"), std::string::npos);
    EXPECT_TRUE(err.ends_with("[bridge] Message loop ended\n")) << err;
    EXPECT_EQ(err.find("[bridge] Request "), std::string::npos);  // not verbose
    EXPECT_EQ(p.out(), "");
}

TEST_P(BridgeProcessTest, FinalLineWithoutNewlineIsAnswered) {
    BridgeProcess p;
    ASSERT_TRUE(start_served(p));
    // Unlike the end of the session test, this line has neither carriage return nor line feed, and
    // it is the only one sent.
    ASSERT_TRUE(p.send_raw("{\"id\":4,\"method\":\"Close\"}"));
    p.close_write();
    EXPECT_EQ(p.read_line(), R"({"id":4,"status":"ok","data":null})");
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST_P(BridgeProcessTest, ShutdownEndsTheProgram) {
    BridgeProcess p;
    // The mixed spelling shows that the value is compared without regard to case.
    ASSERT_TRUE(start_served(p, {"PASSRELAY_VERBOSE=TrUe"}));
    EXPECT_EQ(p.request(R"({"id":1,"method":"GetDataRate"})"),
              R"({"id":1,"status":"error","code":-1,"message":"Not connected"})");
    EXPECT_EQ(p.request(R"({"id":2,"method":"Shutdown"})"), R"({"id":2,"status":"ok","data":null})");
    EXPECT_EQ(p.wait_exit(), 0);
    std::string err = p.err();
    // The request is logged with its id and method even though it is then answered with an error.
    EXPECT_NE(err.find("[bridge] Request 1: GetDataRate\n"), std::string::npos) << err;
    EXPECT_TRUE(
        err.ends_with("[bridge] Request 2: Shutdown\n[bridge] Shutdown requested\n[bridge] Message loop ended\n"))
        << err;
}

TEST_P(BridgeProcessTest, VerboseOnlyForOneOrTrue) {
    // The value has to match as a whole: "true " with a trailing blank does not turn the request
    // log on.
    for (const char* value : {"yes", "0", "true "}) {
        BridgeProcess p;
        ASSERT_TRUE(start_served(p, {std::string("PASSRELAY_VERBOSE=") + value}));
        EXPECT_TRUE(p.request(R"({"id":1,"method":"Shutdown"})").has_value());
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_EQ(p.err().find("[bridge] Request "), std::string::npos) << value;
    }
}

// A FastInit request whose byte list is at least `size` bytes of text.
std::string fast_init_line(int id, std::size_t size) {
    std::string data;
    // Each step adds four characters, so the text overshoots the size by at most three; the 64
    // spare bytes cover that and the closing "0" without another allocation.
    data.reserve(size + 64);
    while (data.size() < size) data += "255,";
    // Ends the list with a number, because JSON allows no comma before the closing bracket.
    data += "0";
    return R"({"id":)" + std::to_string(id) + R"(,"method":"FastInit","params":{"data":[)" + data + "]}}";
}

TEST_P(BridgeProcessTest, FiveMegabyteLine) {
    BridgeProcess p;
    ASSERT_TRUE(start_served(p));
    std::string line = fast_init_line(77, 5 * 1024 * 1024);
    // Makes sure the line really is above 5 MiB (5242880 bytes), which is still under the limit of
    // 8388608.
    ASSERT_GT(line.size(), 5u * 1024 * 1024);
    // "Not connected" instead of a parse error shows that the whole list was read and the request
    // reached its handler.
    EXPECT_EQ(p.request(line), R"({"id":77,"status":"error","code":-1,"message":"Not connected"})");
    std::string pad(5 * 1024 * 1024, 'x');
    // Here the bulk is one long string under an unknown key, which has to be skipped without
    // refusing the request.
    EXPECT_EQ(p.request(R"({"id":78,"method":"Close","pad":")" + pad + "\"}"),
              R"({"id":78,"status":"ok","data":null})");
    // Closing the connection without a Shutdown request is a normal end too, with exit code 0.
    p.close_socket();
    EXPECT_EQ(p.wait_exit(), 0);
}

// Peak resident memory of a running process, in bytes (0 when unknown).
std::size_t peak_resident(pid_t pid) {
    std::string status = testing_support::read_file("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("VmHWM:");
    // A process that has ended or cannot be read has no such entry, hence the 0 that callers must
    // check for.
    if (at == std::string::npos) return 0;
    // The six characters of "VmHWM:" are skipped, stoull passes over the blanks and stops before
    // the unit, and the kernel's kibibytes become bytes.
    return std::stoull(status.substr(at + 6)) * 1024;
}

// A line above the limit is answered as a parse error as soon as the limit is passed;
// the rest of it is discarded without being held, and the next request is served.
TEST_P(BridgeProcessTest, OverlongLineIsRefusedAndServingGoesOn) {
    BridgeProcess p;
    ASSERT_TRUE(start_served(p));
    // 24 MiB is three times the limit, so about two thirds of the line still have to be discarded
    // after the refusal.
    ASSERT_TRUE(p.send_line(fast_init_line(7, 24 * 1024 * 1024)));
    EXPECT_EQ(p.read_line(),
              R"({"id":0,"status":"error","code":-1,"message":"Parse error: request line longer than 8388608 bytes"})");
    EXPECT_EQ(p.request(R"({"id":8,"method":"Close"})"), R"({"id":8,"status":"ok","data":null})");
    // Measured before the Shutdown request, because the entry under /proc goes away with the
    // process.
    std::size_t peak = peak_resident(p.pid());
    // Rules out the "unknown" value 0, which would otherwise pass the upper bound below.
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, 160u * 1024 * 1024) << "the refused line was held or parsed";
    EXPECT_EQ(p.request(R"({"id":9,"method":"Shutdown"})"), R"({"id":9,"status":"ok","data":null})");
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(p.err().find("[bridge] Parse error: request line longer than 8388608 bytes\n"), std::string::npos)
        << p.err();
}

TEST_P(BridgeProcessTest, InvalidUtf8EndsTheLoopAsAReadError) {
    BridgeProcess p;
    ASSERT_TRUE(start_served(p));
    // The byte 0xFF occurs nowhere in valid UTF-8. Such a line gets no answer: the connection is
    // closed, unlike after a JSON error, where serving goes on.
    ASSERT_TRUE(p.send_raw("{\"id\":1,\"method\":\"Close\",\"x\":\"\xFF\"}\n"));
    EXPECT_EQ(p.read_line(), std::nullopt);
    EXPECT_EQ(p.wait_exit(), 0);
    std::string err = p.err();
    EXPECT_NE(err.find("[bridge] Read error: stream did not contain valid UTF-8\n"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("[bridge] Message loop ended\n"));
}

// The socket lives in the user's private runtime folder; the bridge refuses a folder
// other users can enter, and serves only its parent when the name says the parent
// started it.
TEST_P(BridgeProcessTest, PipeNameMappingAndPeerCheck) {
    std::string runtime = dir_.file("run");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    // The name carries this test's own process id, which makes the test the parent that the bridge
    // will accept.
    std::string name = "passrelay-" + std::to_string(::getpid()) + "-1-0123456789abcdef";
    std::string pipe = "\\\\.\\pipe\\" + name;
    std::string sock = runtime + "/passrelay/" + name + ".sock";

    BridgeProcess p;
    ASSERT_TRUE(p.start(GetParam().path, {pipe}, dir_.path(), {"XDG_RUNTIME_DIR=" + runtime}, prefix_));
    // A different process of the same user connects first: accepted by the socket,
    // refused by the bridge, which keeps waiting for its parent.
    pid_t child = ::fork();
    // The child reports through its exit code: 2 for no connection, 3 for an answer, 0 for the
    // expected refusal. It leaves with _exit so that its copies of the parent's objects, the
    // running bridge among them, are not destroyed and no exit handlers run.
    if (child == 0) {
        BridgeProcess c;
        if (!c.connect(sock)) ::_exit(2);
        c.send_line(R"({"id":1,"method":"Close"})");
        ::_exit(c.read_line().has_value() ? 3 : 0);  // refused: closed without an answer
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    // The exit code has a meaning only after a normal exit, so a child ended by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);

    // This connection works only because the refusal above left the listener open.
    ASSERT_TRUE(p.connect(sock));
    EXPECT_EQ(p.request(R"({"id":1,"method":"Close"})"), R"({"id":1,"status":"ok","data":null})");
    struct stat folder {};
    ASSERT_EQ(::stat((runtime + "/passrelay").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    // The listener is closed and its file removed once the client is accepted.
    EXPECT_NE(::access(sock.c_str(), F_OK), 0);
    EXPECT_EQ(p.request(R"({"id":2,"method":"Shutdown"})"), R"({"id":2,"status":"ok","data":null})");
    EXPECT_EQ(p.wait_exit(), 0);
    // The child's id is still held in the variable after the wait, so the log line can be matched
    // to exactly that client.
    EXPECT_NE(p.err().find("[bridge] Refused client: client process " + std::to_string(child) +
                           " is not the parent process " + std::to_string(::getpid())),
              std::string::npos)
        << p.err();

    // An open folder is refused.
    std::string open_runtime = dir_.file("open");
    ASSERT_EQ(::mkdir(open_runtime.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((open_runtime + "/passrelay").c_str(), 0700), 0);
    // mkdir filters its mode through the umask and chmod does not, so the folder is open to others
    // whatever the umask is.
    ASSERT_EQ(::chmod((open_runtime + "/passrelay").c_str(), 0755), 0);
    BridgeProcess q;
    ASSERT_TRUE(q.start(GetParam().path, {pipe}, dir_.path(), {"XDG_RUNTIME_DIR=" + open_runtime}, prefix_));
    // No client connects here: the folder is judged at startup and the bridge ends by itself with
    // code 1.
    EXPECT_EQ(q.wait_exit(), 1);
    EXPECT_NE(q.err().find("folder is open to other users (mode 755); expected 0700"), std::string::npos) << q.err();
}

// The generator gives readable names such as "CommandLine/bits64" in place of an index; GoogleTest
// allows just letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(Bitness, BridgeProcessTest, testing::ValuesIn(binaries()),
                         [](const testing::TestParamInfo<Binary>& i) { return std::string("bits") + i.param.name; });

}  // namespace
}  // namespace passrelay
