#include "Store.hpp"

#include <stdexcept>

namespace vexa::dorsk {
std::shared_ptr<Store> OpenRedisStore(const std::string& address)
{
    throw std::runtime_error("the Redis store is not available (" + address + ")");
}
} // namespace vexa::dorsk
