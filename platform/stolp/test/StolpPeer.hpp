// The standard-command test server process (stolp_test_peer), started once and shared by the
// tests of one test program.
#ifndef STOLP_TEST_STOLPPEER_HPP
#define STOLP_TEST_STOLPPEER_HPP

#include <chrono>
#include <stdexcept>
#include <string>

#include "skopa/testsupport/ChildProcess.hpp"

namespace stolp::test
{

class Peer
{
public:
    static Peer& instance()
    {
        static Peer peer;
        return peer;
    }
    const std::string& port() const { return m_port; }
    /// The URI of the test service \p service ("AsyncStdCmds/echo", ...).
    std::string uri(const std::string& service) const
    {
        return "kavu.rr://127.0.0.1:" + m_port + "/test/" + service;
    }

private:
    Peer() : m_child(skopa::testsupport::programFolder() + "/stolp_test_peer", {"0"})
    {
        auto ready = m_child.waitFor("READY ", std::chrono::seconds(10));
        if (!ready) {
            throw std::runtime_error("the server peer did not start");
        }
        m_port = *ready;
    }
    skopa::testsupport::ChildProcess m_child;
    std::string m_port;
};

} // namespace stolp::test

#endif // STOLP_TEST_STOLPPEER_HPP
