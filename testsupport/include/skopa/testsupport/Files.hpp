// Test support: a private temporary folder per test or per run, and whole files as text.
#ifndef SKOPA_TESTSUPPORT_FILES_HPP
#define SKOPA_TESTSUPPORT_FILES_HPP

#include <string>

namespace skopa::testsupport
{

/// A new, empty folder in the system's temporary folder, removed with everything in it when
/// this object goes.
class TempFolder
{
public:
    /// The folder is named \p prefix, a dash and six random characters.
    /// \throws std::runtime_error when it cannot be made.
    explicit TempFolder(const std::string& prefix = "skopa-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return m_path; }
    /// The path of \p name in the folder.
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    /// Writes \p content to \p name in the folder (making the folders on the way) and returns
    /// its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string m_path;
};

/// The whole text of \p path; "" when it cannot be read.
std::string readFile(const std::string& path);

} // namespace skopa::testsupport

#endif // SKOPA_TESTSUPPORT_FILES_HPP
