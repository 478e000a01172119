// The print of a preset's arguments on standard output.
#ifndef SKOPA_SKOPASIM_PRESETDATAHELPER_HPP
#define SKOPA_SKOPASIM_PRESETDATAHELPER_HPP

#include <memory>
#include <ostream>

#include "Braskinsif.hpp"

namespace quorin::skopasim
{

/// Prints the arguments of one preset, for whoever watches the simulator's console: a heading,
/// the command as a number, each field of the target data on a line of its own, then each guide
/// star. Shares the arguments it is given; they must not change while it prints. Main thread.
class PresetDataHelper
{
public:
    explicit PresetDataHelper(const std::shared_ptr<braskinsif::PresetArgsStruct> preset_args);
    virtual ~PresetDataHelper();

    /// Writes the arguments to standard output, with the stream's own formatting (numbers with
    /// six significant digits), without flushing.
    void PrintPresetArgs();

    /// The same on \p out.
    void PrintPresetArgs(std::ostream& out);

private:
    const std::shared_ptr<braskinsif::PresetArgsStruct> m_preset_args;
};

} // namespace quorin::skopasim

#endif // SKOPA_SKOPASIM_PRESETDATAHELPER_HPP
