// Helpers for the tests of quarn flow against a real broker: a connection (or a clear skip when
// no broker can be reached), queues of the test's own, publishing with headers, collecting what
// arrives in a queue, and quarn flow as a child process that can be stopped or killed.
#pragma once

#include "flow/AmqpConnection.hpp"
#include "tests/tools/QuarnRun.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace flowtest {
inline int brokerPort() {
    const char* port = std::getenv("QUARN_BROKER_PORT");
    return port ? std::atoi(port) : 5699;
}

inline std::string brokerUrl() { return "amqp://guest:guest@127.0.0.1:" + std::to_string(brokerPort()) + "/"; }

inline AmqpConnection::Address brokerAddress() { return AmqpConnection::Address::parse(brokerUrl()); }

struct Message {
    std::string body;
    std::map<std::string, std::string> headers;   // text and numbers, as text
    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

inline std::string fieldText(const amqp_field_value_t& v) {
    switch (v.kind) {
    case AMQP_FIELD_KIND_I64: return std::to_string(v.value.i64);
    case AMQP_FIELD_KIND_I32: return std::to_string(v.value.i32);
    case AMQP_FIELD_KIND_UTF8:
    case AMQP_FIELD_KIND_BYTES: return std::string(static_cast<const char*>(v.value.bytes.bytes), v.value.bytes.len);
    default: return "?";
    }
}

// Publishes `body` with string headers (a value of digits goes as a number when `numeric`).
inline void publish(AmqpConnection& c, const std::string& queue, const std::string& body,
                    const std::map<std::string, std::string>& headers = {}, bool numeric = true) {
    std::vector<amqp_table_entry_t> entries;
    for (const auto& [name, value] : headers) {
        amqp_table_entry_t e{};
        e.key = amqp_bytes_t{name.size(), const_cast<char*>(name.data())};
        char* end = nullptr;
        long long n = std::strtoll(value.c_str(), &end, 10);
        if (numeric && !value.empty() && *end == '\0') {
            e.value.kind = AMQP_FIELD_KIND_I32;
            e.value.value.i32 = static_cast<std::int32_t>(n);
        } else {
            e.value.kind = AMQP_FIELD_KIND_UTF8;
            e.value.value.bytes = amqp_bytes_t{value.size(), const_cast<char*>(value.data())};
        }
        entries.push_back(e);
    }
    amqp_basic_properties_t p{};
    p._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    p.delivery_mode = 2;
    if (!entries.empty()) {
        p._flags |= AMQP_BASIC_HEADERS_FLAG;
        p.headers.num_entries = static_cast<int>(entries.size());
        p.headers.entries = entries.data();
    }
    c.publish("", queue, false, p, body.data(), body.size());
}

// What arrives in `queue` until `count` messages have come or `seconds` have passed.
inline std::vector<Message> collect(const std::string& queue, std::size_t count, double seconds = 20) {
    AmqpConnection c(brokerAddress());
    c.prefetch(500);
    c.consume(queue);
    std::vector<Message> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        AmqpConnection::Delivery d;
        if (!c.nextDelivery(100, d)) continue;
        Message m;
        m.body.assign(reinterpret_cast<const char*>(d.body()), d.size());
        const amqp_basic_properties_t& p = d.properties();
        if (p._flags & AMQP_BASIC_HEADERS_FLAG)
            for (int i = 0; i < p.headers.num_entries; ++i) {
                const amqp_table_entry_t& e = p.headers.entries[i];
                m.headers[std::string(static_cast<const char*>(e.key.bytes), e.key.len)] = fieldText(e.value);
            }
        c.ack(d.tag());
        got.push_back(std::move(m));
    }
    return got;
}

// Queues named for one test, made empty at the start and deleted at the end.
class Queues {
public:
    Queues(AmqpConnection& c, const std::string& prefix, std::vector<std::string> suffixes) {
        for (const std::string& s : suffixes) {
            iNames.push_back(prefix + "-" + std::to_string(::getpid()) + "." + s);
            c.declareQueue(iNames.back());
            c.purgeQueue(iNames.back());
        }
    }
    ~Queues() {
        try {
            AmqpConnection c(brokerAddress());
            // The flow makes its dead-letter queue beside the one it takes from.
            for (const std::string& n : iNames) {
                c.deleteQueue(n);
                c.deleteQueue(n + ".dead");
            }
        } catch (...) {
        }
    }
    const std::string& operator[](std::size_t i) const { return iNames.at(i); }

private:
    std::vector<std::string> iNames;
};

// quarn flow as a child process; its standard output and error go to files.
class FlowProcess {
public:
    explicit FlowProcess(const std::vector<std::string>& args) {
        static int serial = 0;
        iOut = quarntest::tempPath("flow-out-" + std::to_string(++serial));
        iErr = iOut + ".err";
        iPid = ::fork();
        if (iPid == 0) {
            std::vector<std::string> all{QUARN_TOOL, "flow"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            if (!std::freopen(iOut.c_str(), "w", stdout) || !std::freopen(iErr.c_str(), "w", stderr)) ::_exit(127);
            ::execv(QUARN_TOOL, argv.data());
            ::_exit(127);
        }
    }
    ~FlowProcess() {
        if (iPid > 0 && !iDone) {
            ::kill(iPid, SIGKILL);
            ::waitpid(iPid, nullptr, 0);
        }
        std::remove(iOut.c_str());
        std::remove(iErr.c_str());
    }
    void signal(int s) { ::kill(iPid, s); }
    // The exit status, or -1 when it did not end within `seconds` (it is then killed), or
    // 128 + the signal that ended it.
    int wait(double seconds = 30) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        int status = 0;
        while (::waitpid(iPid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(iPid, SIGKILL);
                ::waitpid(iPid, &status, 0);
                iDone = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        iDone = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string out() const { return quarntest::slurp(iOut); }
    std::string err() const { return quarntest::slurp(iErr); }
    // A number from the last JSON counters printed: "name": N.
    long counter(const std::string& name) const {
        std::string o = out();
        std::size_t at = o.rfind("\"" + name + "\": ");
        return at == std::string::npos ? -1 : std::atol(o.c_str() + at + name.size() + 4);
    }

private:
    pid_t iPid = -1;
    bool iDone = false;
    std::string iOut, iErr;
};

// A TCP relay on loopback to the broker, whose connections the test can cut at will, as a network
// fault or a broker restart would (the broker's own tools take seconds to do it).
class TcpRelay {
public:
    explicit TcpRelay(int targetPort) : iTarget(targetPort) {
        iListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(iListen, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(iListen, 8) != 0 ||
            ::getsockname(iListen, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("cannot listen on loopback");
        iPort = ntohs(a.sin_port);
        iThread = std::thread([this] { loop(); });
    }
    ~TcpRelay() {
        iStop = true;
        iThread.join();
        cutAll();
        ::close(iListen);
    }
    int port() const { return iPort; }
    void cut() { iCut = true; }
    int cuts() const { return iCuts; }

private:
    void cutAll() {
        for (auto& [a, b] : iPairs) {
            ::close(a);
            ::close(b);
        }
        iPairs.clear();
    }
    void loop() {
        char buffer[65536];
        while (!iStop) {
            if (iCut.exchange(false)) {
                cutAll();
                ++iCuts;
            }
            std::vector<pollfd> fds{{iListen, POLLIN, 0}};
            for (auto& [a, b] : iPairs) {
                fds.push_back({a, POLLIN, 0});
                fds.push_back({b, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int client = ::accept(iListen, nullptr, nullptr);
                int server = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in t{};
                t.sin_family = AF_INET;
                t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                t.sin_port = htons(static_cast<std::uint16_t>(iTarget));
                if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) {
                    iPairs.emplace_back(client, server);
                } else {
                    ::close(client);
                    ::close(server);
                }
                continue;
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto& pair = iPairs[(i - 1) / 2];
                const int from = fds[i].fd, to = from == pair.first ? pair.second : pair.first;
                ssize_t got = ::read(from, buffer, sizeof buffer);
                bool ok = got > 0;
                for (ssize_t sent = 0; ok && sent < got;) {
                    ssize_t n = ::write(to, buffer + sent, static_cast<std::size_t>(got - sent));
                    ok = n > 0;
                    sent += n > 0 ? n : 0;
                }
                if (!ok) {
                    ::close(pair.first);
                    ::close(pair.second);
                    iPairs.erase(iPairs.begin() + static_cast<long>((i - 1) / 2));
                    break;
                }
            }
        }
    }
    int iTarget;
    int iListen = -1;
    int iPort = 0;
    std::atomic<bool> iStop{false}, iCut{false};
    std::atomic<int> iCuts{0};
    std::vector<std::pair<int, int>> iPairs;
    std::thread iThread;
};

// A test fixture with a connection to the broker, or a skip that says why there is none.
class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            iBroker = std::make_unique<AmqpConnection>(brokerAddress());
        } catch (const AmqpConnection::Error& e) {
            GTEST_SKIP() << "no RabbitMQ broker at " << brokerUrl() << " (" << e.what()
                         << "); scripts/broker start runs one, and ctest starts it itself when rabbitmq-server is installed";
        }
    }
    AmqpConnection& broker() { return *iBroker; }
    std::unique_ptr<AmqpConnection> iBroker;
};
} // namespace flowtest
