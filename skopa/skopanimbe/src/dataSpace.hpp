// The server's shared metadata types, kept in the configuration service.
#ifndef SKOPA_SKOPANIMBE_DATASPACE_HPP
#define SKOPA_SKOPANIMBE_DATASPACE_HPP

#include <meta/MdTirel.hpp>

#include <memory>
#include <string>

namespace quorin::skopa
{

/// Scopes the server's metadata types.
class DataSpace
{
public:
    /// Seven named metadata instances of class "MdTirel" that the server's data points are
    /// created with. Empty until Load runs; process-wide afterwards.
    ///
    /// Threading: Load runs once, on the main thread, while the online-database interface is
    /// built; the pointers are read afterwards on that thread. Nothing guards them.
    class Types
    {
    public:
        template <typename T> using Md = vexa::config::classes::meta::MdTirel<T>;

        static std::shared_ptr<Md<std::string>> LogLevel;
        static std::shared_ptr<Md<std::string>> Endpoint;
        static std::shared_ptr<Md<double>> Altitude;
        static std::shared_ptr<Md<double>> Azimuth;
        static std::shared_ptr<Md<double>> RightAscension;
        static std::shared_ptr<Md<double>> Declination;
        static std::shared_ptr<Md<double>> Radius;

        /// Loads each type from the configuration service and creates and saves, with its
        /// compiled-in default, every type that is not there.
        /// \throws fenno::Exception when a type can be neither loaded nor created, or when it is
        ///         stored with another class or value type (replacing it would change the type
        ///         for every other user of the name); other exceptions of the services propagate
        static void Load();

        /// The stored type `name` (version 1); empty when the configuration service has none.
        /// \throws fenno::Exception when it is stored with another class or value type
        template <typename T> static std::shared_ptr<Md<T>> LoadType(std::string name);

        /// A new type `name` with default `value` and units `unit`, saved in the configuration
        /// service; empty when it cannot be made or saved.
        template <typename T>
        static std::shared_ptr<Md<T>> CreateType(std::string name, T value, std::string unit);
    };
};

} // namespace quorin::skopa

#endif // SKOPA_SKOPANIMBE_DATASPACE_HPP
