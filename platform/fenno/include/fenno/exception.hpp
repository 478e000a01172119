#pragma once

#include <exception>
#include <string>
#include <vector>

namespace fenno
{

/// The framework's exception: a message and where it was raised (file, function, line, class)
/// with the stack of exception type names it went through. Copied member-wise; rethrown nested
/// (std::throw_with_nested) to keep a cause.
class Exception : public std::exception
{
public:
    /// An exception with `message` as its `what()`.
    explicit Exception(std::string message);
    ~Exception() override;
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;

    /// The message given to the constructor.
    const char* what() const noexcept override;

    void SetFileName(const std::string& file) { m_file = file; }
    void SetFunctionName(const std::string& function) { m_function = function; }
    void SetLineNumber(int line) { m_line = line; }
    void SetClassName(const std::string& name) { m_class = name; }
    void SetExceptionStack(const std::vector<std::string>& stack) { m_stack = stack; }
    /// Marks the exception as logged at ERROR where it was raised, so that whoever ends the
    /// program with it does not log it a second time.
    void SetLogged(bool logged) { m_logged = logged; }

    const std::string& GetMessage() const { return m_message; }
    const std::string& GetFileName() const { return m_file; }
    const std::string& GetFunctionName() const { return m_function; }
    int GetLineNumber() const { return m_line; }
    const std::string& GetClassName() const { return m_class; }
    const std::vector<std::string>& GetExceptionStack() const { return m_stack; }
    /// Whether its raiser logged it at ERROR already (SetLogged).
    bool IsLogged() const { return m_logged; }

    /// The readable name of the dynamic type ("fenno::Exception" for this class).
    virtual std::string GetTypeName() const;

private:
    std::string m_message;
    std::string m_file;
    std::string m_function;
    int m_line = 0;
    std::string m_class;
    std::vector<std::string> m_stack;
    bool m_logged = false;
};

/// Returns when `condition` holds. Otherwise logs ERROR on the "fenno" logger and throws
/// fenno::Exception "Assertion failed in <function> (<file>:<line>)" with the location set, so
/// that the caller never continues past a false condition. Any thread.
void Assert(bool condition, const char* file, const char* function, int line);

} // namespace fenno
