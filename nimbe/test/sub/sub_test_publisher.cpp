// A raw ZeroMQ publisher in its own process: binds a PUB socket on 127.0.0.1:<port>, prints
// "READY", then writes the messages that standard input asks for, well formed or not.
//
// Commands, one a line: good <seq> [<age ms>] | badtopic <seq> | othertopic <seq> |
// noheader | badheader | wronghash <seq> | toomany <seq> | toofew <seq> | badpayload |
// oversize <seq> <bytes> | burst <first> <count> | quit
#include <chrono>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "TestEntities.hpp"
#include "kavu.pb.h"
#include "kavu/KavuUtil.hpp"
#include "nimbe/NimbeUtil.hpp"

namespace util = vexa::nimbe::util;

namespace {

// The type hash is a parameter so that a command can send a wrong one with an otherwise valid
// header.
std::string header(std::int32_t typeHash, double timestamp, std::int32_t seq)
{
    vexa::nimbe::kavu::rr::KavuHeader h;
    h.set_timestamp(timestamp);
    h.set_typehash(typeHash);
    h.set_topicid(0);
    h.set_sampleseq(seq);
    return h.SerializeAsString();
}

// Padding goes into the name field, so an oversized payload is still a valid message and can only
// be refused for its size. With a padding of 5000 the frame is somewhat longer than 5000 bytes.
std::string payload(int seq, std::size_t padding = 0)
{
    skopa::subtest::pb::TestSample s;
    s.set_seq(seq);
    s.set_alt(0.5 * seq);
    s.set_az(1.0);
    if (padding > 0) {
        s.set_name(std::string(padding, 'x'));
    }
    return s.SerializeAsString();
}

// Marks each frame but the last with sndmore, so that ZeroMQ delivers them as one multipart
// message. A single frame goes out with no flag.
void send(zmq::socket_t& pub, const std::vector<std::string>& frames)
{
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        pub.send(zmq::buffer(frames[i]), flags);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: sub_test_publisher <port> <topic path>\n";
        return 2;
    }
    const std::string port = argv[1];
    const std::string topic = argv[2];
    const std::string frame0 = util::createFrame0(util::topicNameHash(topic));
    // A well-formed first frame, but for the hash of a different topic name.
    const std::string otherFrame0 = util::createFrame0(util::topicNameHash(topic + "_OTHER"));
    const std::int32_t typeHash = skopa::subtest::TestSampleImpl::TYPE_HASH;

    zmq::context_t context(1);
    zmq::socket_t pub(context, zmq::socket_type::pub);
    // With no linger, closing the socket at exit drops unsent messages instead of waiting for
    // them.
    pub.set(zmq::sockopt::linger, 0);
    // A PUB socket drops messages for a subscriber whose queue has reached this mark. The high
    // value keeps a burst from being thinned out here, before it reaches the queue under test.
    pub.set(zmq::sockopt::sndhwm, 1000000);
    pub.bind("tcp://127.0.0.1:" + port);
    // Printed only after the bind has succeeded, and flushed by std::endl, because the parent
    // process waits for this word before it goes on.
    std::cout << "READY" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        // Stays 0 for commands that take no number, such as noheader.
        int seq = 0;
        in >> seq;
        const double now = util::timestampToDouble(util::currentTimeMillis());
        if (cmd == "good") {
            // Without an age the sample is stamped now. An age of 1500 puts the stamp 1.5 seconds
            // back.
            long ageMs = 0;
            in >> ageMs;
            send(pub, {frame0, header(typeHash, now - static_cast<double>(ageMs) / 1000.0, seq), payload(seq)});
        } else if (cmd == "badtopic") {
            // Still begins with the right frame, so a ZeroMQ prefix subscription to that frame
            // lets it through. The receiver has to compare the whole frame to notice.
            send(pub, {frame0 + "X", header(typeHash, now, seq), payload(seq)});
        } else if (cmd == "othertopic") {
            send(pub, {otherFrame0, header(typeHash, now, seq), payload(seq)});
        } else if (cmd == "noheader") {
            send(pub, {frame0});
        } else if (cmd == "badheader") {
            // The first frame is valid, so the message gets as far as the header parser and fails
            // there. The length is given explicitly to fix the frame at four bytes.
            send(pub, {frame0, std::string("\xff\xff\xff\xff", 4), payload(seq)});
        } else if (cmd == "wronghash") {
            send(pub, {frame0, header(2010460464, now, seq), payload(seq)});
        } else if (cmd == "toomany") {
            send(pub, {frame0, header(typeHash, now, seq), payload(seq), payload(seq)});
        } else if (cmd == "toofew") {
            send(pub, {frame0, header(typeHash, now, seq)});
        } else if (cmd == "badpayload") {
            send(pub, {frame0, header(typeHash, now, seq), std::string("\xff\xff\xff\xff", 4)});
        } else if (cmd == "oversize") {
            std::size_t bytes = 0;
            in >> bytes;
            send(pub, {frame0, header(typeHash, now, seq), payload(seq, bytes)});
        } else if (cmd == "burst") {
            int count = 0;
            in >> count;
            // "burst 100 20" sends 100 to 119, all with the one time stamp taken above.
            for (int i = 0; i < count; ++i) {
                send(pub, {frame0, header(typeHash, now, seq + i), payload(seq + i)});
            }
        } else if (cmd == "quit") {
            // Leaves before the acknowledgement below, so a caller must not wait for SENT after
            // quit.
            break;
        }
        // Acknowledges each command except quit, even an unknown one. It means that the messages
        // were handed to the socket, not that a subscriber has them.
        std::cout << "SENT " << cmd << std::endl;
    }
    return 0;
}
