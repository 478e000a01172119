// How a command service refuses an angle that is no number before it posts the command.
#ifndef SKOPA_SKELETON_FINITEARGUMENTS_HPP
#define SKOPA_SKELETON_FINITEARGUMENTS_HPP

#include <boost/thread/future.hpp>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "Braskinsif.hpp"
#include "nimbe/Future.hpp"

namespace quorin::skopa
{

/// One named argument of a command.
using NamedValue = std::pair<const char*, double>;

/// Nothing when every one of \p arguments is a finite number. Otherwise the reply of
/// \p command, already failed with braskinsif::GeneralException "<command>: <name> is not a
/// finite number (<value>)", code 0, naming the first argument that is NaN or infinite: a
/// value that is no position is refused before anything is stored, published or forwarded.
/// Finite values are not checked further. Any thread.
inline std::optional<vexa::nimbe::future<std::string>>
RefuseNonFinite(const char* command, std::initializer_list<NamedValue> arguments)
{
    for (const auto& [name, value] : arguments) {
        if (!std::isfinite(value)) {
            std::ostringstream text;
            text << command << ": " << name << " is not a finite number (" << value << ")";
            return boost::make_exceptional_future<std::string>(
                braskinsif::GeneralException(text.str(), 0));
        }
    }
    return std::nullopt;
}

/// RefuseNonFinite for the right ascension ("ra") and declination ("dec") of a preset's target
/// data. Arguments without target data are left to the command's own checks.
inline std::optional<vexa::nimbe::future<std::string>>
RefuseNonFiniteTarget(const char* command,
                      const std::shared_ptr<braskinsif::PresetArgsStruct>& preset_args)
{
    const auto target = preset_args ? preset_args->getPreset_data() : nullptr;
    if (!target) {
        return std::nullopt;
    }
    return RefuseNonFinite(command, {{"ra", target->getRa()}, {"dec", target->getDec()}});
}

} // namespace quorin::skopa

#endif // SKOPA_SKELETON_FINITEARGUMENTS_HPP
