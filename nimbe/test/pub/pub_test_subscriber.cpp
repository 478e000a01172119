// A raw ZeroMQ SUB socket in a process of its own, for the publisher tests.
//   pub_test_subscriber <port> [count]
// Subscribes to everything published on tcp://127.0.0.1:<port> and prints "READY", then one
// line per message: "MSG frames=3 f0=<hex> seq=<n> topicid=<n> typehash=<n> ts=<s> trace=<0|1>
// alt=<v> az=<v> label=<text>" for a three-frame message, "BAD frames=<n>" for any other.
// With "count" it prints nothing per message; a sample labelled "final" makes it print
// "FINAL count=<messages> bad=<messages not of three frames> lastseq=<n>".
// Runs until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "kavu.pb.h"
#include "pub_test.pb.h"

namespace {

std::string hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: pub_test_subscriber <port> [count]\n";
        return 2;
    }
    const bool countOnly = argc > 2 && std::string(argv[2]) == "count";
    zmq::context_t context(1);
    zmq::socket_t sub(context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::rcvhwm, 0);
    sub.set(zmq::sockopt::reconnect_ivl, 10);
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect("tcp://127.0.0.1:" + std::string(argv[1]));
    std::cout << "READY" << std::endl;

    long count = 0;
    long bad = 0;
    int lastSeq = -1;
    for (;;) {
        zmq::pollitem_t items[] = {{sub.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, 0, ZMQ_POLLIN, 0}};
        zmq::poll(items, 2, std::chrono::milliseconds(-1));
        if (items[1].revents & ZMQ_POLLIN) {
            char buffer[256];
            if (::read(0, buffer, sizeof(buffer)) <= 0) {
                return 0;
            }
        }
        if (!(items[0].revents & ZMQ_POLLIN)) {
            continue;
        }
        std::vector<std::string> frames;
        do {
            zmq::message_t frame;
            if (!sub.recv(frame, zmq::recv_flags::dontwait)) {
                break;
            }
            frames.push_back(frame.to_string());
        } while (sub.get(zmq::sockopt::rcvmore));
        ++count;
        if (frames.size() != 3) {
            ++bad;
            if (!countOnly) {
                std::cout << "BAD frames=" << frames.size() << std::endl;
            }
            continue;
        }
        vexa::nimbe::kavu::rr::KavuHeader header;
        pubtest::TestTopic sample;
        const bool parsed = header.ParseFromString(frames[1]) && sample.ParseFromString(frames[2]);
        if (!parsed) {
            ++bad;
            if (!countOnly) {
                std::cout << "BAD unparsable" << std::endl;
            }
            continue;
        }
        lastSeq = header.sampleseq();
        if (countOnly) {
            if (sample.label() == "final") {
                std::cout << "FINAL count=" << count << " bad=" << bad << " lastseq=" << lastSeq
                          << std::endl;
            }
            continue;
        }
        char ts[64];
        std::snprintf(ts, sizeof(ts), "%.6f", header.timestamp());
        std::cout << "MSG frames=3 f0=" << hex(frames[0]) << " seq=" << header.sampleseq()
                  << " topicid=" << header.topicid() << " typehash=" << header.typehash()
                  << " ts=" << ts << " trace=" << (header.has_trace() ? 1 : 0)
                  << " alt=" << sample.alt() << " az=" << sample.az()
                  << " label=" << sample.label() << std::endl;
    }
}
