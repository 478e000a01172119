#pragma once

#include <chartix/state_machine.hpp>

#include <list>
#include <memory>
#include <stdexcept>
#include <string>

namespace chartix
{

class Action;
class Activity;

/// A document that could not be loaded: not readable, not well-formed, not a valid chart, or
/// naming an action, guard or activity that is not bound. The message names the file, the line
/// and the offending name: "<file>:<line>: <what> '<name>'".
class LoadError : public std::runtime_error
{
public:
    LoadError(const std::string& file, int line, const std::string& what, const std::string& name);

    const std::string& getFile() const { return m_file; }
    int getLine() const { return m_line; }
    /// The offending name (an id, an element, or the file itself).
    const std::string& getName() const { return m_name; }

private:
    std::string m_file;
    int m_line;
    std::string m_name;
};

/// Loads the SCXML document `file` and binds the action, guard and activity names it uses to
/// `actions` (guards included) and `activities`, which the caller keeps alive for the machine's
/// lifetime. Throws LoadError. Any thread; the result is then used on one thread.
std::unique_ptr<StateMachine> loadDocument(const std::string& file,
                                           const std::list<Action*>& actions,
                                           const std::list<Activity*>& activities);

/// The same from a document held in memory; `name` stands for the file name in messages.
std::unique_ptr<StateMachine> loadDocumentFromString(const std::string& text,
                                                     const std::string& name,
                                                     const std::list<Action*>& actions,
                                                     const std::list<Activity*>& activities);

} // namespace chartix
