// What the online-database side of the server shares: the program logger with its entry TRACE
// line, and the framework exception it raises.
#ifndef SKOPA_SKOPANIMBE_TIRELSUPPORT_HPP
#define SKOPA_SKOPANIMBE_TIRELSUPPORT_HPP

#include "skeleton/logger.hpp"

#include <fenno/nimbe/exceptionObject.hpp>

#include <string>

/// Throws a fenno::Exception with `message`, recording where: the file's name, the function and
/// the line.
#define SKOPA_TIREL_THROW(message)                                                                 \
    do {                                                                                           \
        const std::string skopa_tirel_message_ = (message);                                        \
        throw ::fenno::CreateExceptionObject<::fenno::Exception>(                                  \
            skopa_tirel_message_, __FILE__, __LINE__, __func__, skopa_tirel_message_);             \
    } while (false)

#endif // SKOPA_SKOPANIMBE_TIRELSUPPORT_HPP
