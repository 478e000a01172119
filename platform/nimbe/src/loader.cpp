/*
 * Turns a middleware or binding name into code from a shared library. Both public functions build
 * a file name, get its handle from a process-wide cache or the dynamic loader, and look up a
 * symbol by its exact name. One returns that address for the caller to cast and call; the other
 * calls it at once and takes ownership of the object it makes. Failures surface as NimbeException.
 */
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "nimbe/Nimbe.hpp"
#include "nimbe/NimbeException.hpp"

namespace vexa::nimbe {

namespace {

// Loaded libraries are never unloaded: objects they made (and their vtables) may outlive any
// owner we could track.
std::mutex g_librariesMutex;
// Keyed by bare file name, not by folder: once a name has loaded, a changed NIMBE_BINDING_PATH no
// longer affects it.
std::unordered_map<std::string, void*> g_libraries;

// Empty pieces are skipped: "/a::/b" gives "/a" and "/b". An unset variable gives no folders.
std::vector<std::string> searchFolders()
{
    std::vector<std::string> folders;
    if (const char* path = std::getenv("NIMBE_BINDING_PATH")) {
        std::string text(path);
        std::size_t start = 0;
        while (start <= text.size()) {
            auto end = text.find(':', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            if (end > start) {
                folders.push_back(text.substr(start, end - start));
            }
            start = end + 1;
        }
    }
    return folders;
}

// The lock is held across dlopen, so a second thread asking for the same name waits and then finds
// the cached handle. Failures are not cached, so a later call tries again.
void* openLibrary(const std::string& fileName)
{
    std::lock_guard<std::mutex> lock(g_librariesMutex);
    auto it = g_libraries.find(fileName);
    if (it != g_libraries.end()) {
        return it->second;
    }
    std::string errors;
    void* handle = nullptr;
    for (const auto& folder : searchFolders()) {
        // RTLD_NOW makes unresolved functions fail here rather than at their first call;
        // RTLD_GLOBAL offers the symbols to libraries loaded later.
        handle = dlopen((folder + "/" + fileName).c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (handle) {
            break;
        }
        errors += std::string(dlerror()) + "; ";
    }
    if (!handle) {
        // Without a slash in the name, dlopen uses its own search path.
        handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
    if (!handle) {
        errors += dlerror();
        throw NimbeException("Cannot load library '" + fileName + "': " + errors);
    }
    g_libraries.emplace(fileName, handle);
    return handle;
}

void* findSymbol(void* library, const std::string& fileName, const std::string& symbol)
{
    // Clears any older error, so that the text read below belongs to this lookup.
    dlerror();
    void* address = dlsym(library, symbol.c_str());
    if (!address) {
        const char* error = dlerror();
        throw NimbeException("Library '" + fileName + "' has no symbol '" + symbol + "'" +
                             (error ? std::string(": ") + error : std::string()));
    }
    return address;
}

} // namespace

void* findBindingFactory(const std::string& libraryName, const std::string& kind,
                         const std::string& registeredName)
{
    const std::string fileName = "libnimbe-kavu-" + libraryName + ".so";
    void* library = openLibrary(fileName);
    return findSymbol(library, fileName, "generated_kavu_" + kind + "_" + registeredName);
}

std::shared_ptr<Nimbe> loadNimbe(const std::string& name, const Nimbe::Properties& properties)
{
    for (char c : name) {
        // The name becomes part of a file name: nothing that could leave the search folders.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) {
            throw NimbeException("Invalid middleware name '" + name + "'");
        }
    }
    // An empty name passes the loop above untested.
    if (name.empty()) {
        throw NimbeException("Invalid middleware name ''");
    }
    const std::string fileName = "libnimbe-" + name + ".so";
    void* library = openLibrary(fileName);
    using Create = Nimbe* (*)(const Nimbe::Properties&);
    // dlsym does not check types: the entry must be exported unmangled and have exactly this
    // signature.
    auto create = reinterpret_cast<Create>(findSymbol(library, fileName, "nimbe_create_" + name));
    // Each call makes a new instance, even when the library was cached.
    std::shared_ptr<Nimbe> nimbe(create(properties));
    if (!nimbe) {
        throw NimbeException("Middleware '" + name + "' could not be created");
    }
    return nimbe;
}

} // namespace vexa::nimbe
