/*
 * Implements the framework's exception and the assertion that logs and throws it.
 */
#include <fenno/exception.hpp>
#include <fenno/logging.hpp>

#include <boost/core/demangle.hpp>

#include <log4cplus/loggingmacros.h>

#include <typeinfo>
#include <utility>

namespace fenno
{

Exception::Exception(std::string message) : m_message(std::move(message)) {}
Exception::~Exception() = default;

const char* Exception::what() const noexcept
{
    return m_message.c_str();
}

std::string Exception::GetTypeName() const
{
    // The class is polymorphic, so typeid gives the dynamic type and a derived exception reports
    // its own name without an override.
    return boost::core::demangle(typeid(*this).name());
}

void Assert(bool condition, const char* file, const char* function, int line)
{
    if (condition) {
        return;
    }
    // Building a std::string from a null pointer is undefined, hence the "?".
    const std::string f = file != nullptr ? file : "?";
    const std::string fn = function != nullptr ? function : "?";
    Exception e("Assertion failed in " + fn + " (" + f + ":" + std::to_string(line) + ")");
    e.SetFileName(f);
    e.SetFunctionName(fn);
    e.SetLineNumber(line);
    e.SetClassName(e.GetTypeName());
    e.SetExceptionStack({e.GetTypeName()});
    LOG4CPLUS_ERROR(GetLogger(), e.what());
    throw e;
}

} // namespace fenno
