// How a program of the family reports the failure that ends it, and the check of its online
// database's metadata before it touches a point.
#ifndef SKOPA_SKELETON_STARTFAILURE_HPP
#define SKOPA_SKELETON_STARTFAILURE_HPP

#include <exception>
#include <string>
#include <vector>

namespace quorin::skopa
{

/// One line that says what failed: the failure's text, then the text of each failure nested in
/// it (std::throw_with_nested) that the outer one does not already hold, after ": "; line breaks
/// become blanks. "unknown exception" for a failure that is no std::exception.
std::string FailureText(const std::exception_ptr& failure);

/// Whether \p failure, or one nested in it, is one of the online database's or its
/// configuration service's (the vexa::error::DorskException family).
bool IsStoreFailure(const std::exception_ptr& failure);

/// Whether \p failure, or one nested in it, names a fault of the online database that no wait
/// ends (a damaged file, a metadata record that cannot be read; see
/// tirelmux::NewestValueWriter::CannotHeal), as opposed to a store that is locked, busy or away
/// for a while.
bool IsLastingStoreFault(const std::exception_ptr& failure);

/// Logs, at ERROR on the program logger, the record with which the program ends after
/// \p failure: \p text (the failure's own text, or Boost's diagnostic text of it), then, on a
/// line of its own, what \p text does not say: FailureText where \p text does not hold it, and
/// for a failure of the online database "Online database <store>" before it where \p text does
/// not name the store (\p store as the adapter describes it, "sqlite:<file>"; its file or
/// address alone names it too; nothing when empty).
void LogEndingFailure(const std::string& text, const std::exception_ptr& failure,
                      const std::string& store);

/// Reads each metadata instance of \p instances (the ones the program's points are made with)
/// from the configuration service, as the points' creation and writes will. Logs nothing.
/// \throws fenno::Exception "Metadata instance <name> cannot be read: <cause>" when one cannot
///         be read for a lasting reason (IsLastingStoreFault), so that the start ends before a
///         point is touched; a store that is locked or away now is left to the writes, which
///         report it and wait for it.
void CheckStoreMetadata(const std::vector<std::string>& instances);

/// Reads the configuration record of each data point under \p prefix (the program's own,
/// "dorsk.tirel:///vexa/skopasim/"), all together, as the points' writes will. Logs nothing.
/// \throws fenno::Exception "Data point <uri> cannot be used: its configuration record <record>
///         in <store> cannot be read: <cause>" (a failure of the store nested in it) for the
///         first record that cannot be read for a lasting reason (IsLastingStoreFault: a key of
///         the wrong kind, a damaged file), so that the start ends before a point is touched; a
///         store that is locked or away now is left to the writes, which report it and wait.
void CheckStorePoints(const std::string& prefix);

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_STARTFAILURE_HPP
