/*
 * Writes a preset's arguments to a stream as labelled lines, the target first and the guide stars
 * after it. The preset action makes a temporary helper for each preset and calls the print without
 * a stream, which hands standard output to the overload that does the work. This happens before
 * the forward, so a preset whose forward fails has been printed all the same.
 */
#include "presetDataHelper.hpp"

#include <iostream>

#include "nimbe/util/LogText.hpp"
#include "skopasim.hpp"

namespace quorin::skopasim
{

PresetDataHelper::PresetDataHelper(const std::shared_ptr<braskinsif::PresetArgsStruct> preset_args)
    : m_preset_args(preset_args)
{
    SKOPA_TRACE_ENTRY();
}

PresetDataHelper::~PresetDataHelper()
{
    SKOPA_TRACE_ENTRY();
}

void PresetDataHelper::PrintPresetArgs()
{
    SKOPA_TRACE_ENTRY();
    PrintPresetArgs(std::cout);
}

void PresetDataHelper::PrintPresetArgs(std::ostream& out)
{
    SKOPA_TRACE_ENTRY();
    // The texts come from the client: a long one is quoted cut, with its size.
    using vexa::nimbe::util::logText;
    const auto data = m_preset_args->getPreset_data();
    const auto stars = data->getGuide_stars();
    // Six significant digits make this a print for reading, not for exact comparison: a value of
    // 123456.789 shows as 123457.
    out << "== Preset command arguments: " << '\n'
        << "   command : " << static_cast<int>(m_preset_args->getCommand()) << '\n'
        << "   ra      : " << data->getRa() << '\n'
        << "   dec     : " << data->getDec() << '\n'
        << "   System  : " << logText(data->getSystem()) << '\n'
        << "   pm ra   : " << data->getProper_motion_ra() << '\n'
        << "   pm dec  : " << data->getProper_motion_dec() << '\n'
        << "   Epoch   : " << logText(data->getEpoch()) << '\n'
        << "   Parallax: " << data->getParallax() << '\n'
        << "   radvel  : " << data->getRadvel() << '\n'
        << "   rshift  : " << data->getRshift() << '\n'
        << "   offs ra : " << data->getVelocity_offset_ra() << '\n'
        << "   offs dec: " << data->getVelocity_offset_dec() << '\n'
        << "   obj name: " << logText(data->getObject_name()) << '\n'
        << "   guide stars:" << '\n';
    // Every value of a guide star carries the same label: the order says which field it is.
    const char* const label = "       : ";
    // With no guide stars the heading above stands alone. Each star gives its own heading and
    // eleven values; as they are told apart by position only, a value added or moved changes how
    // the rest are read, for example the magnitude, now the tenth.
    for (const auto& star : stars) {
        out << "  ==  Guide star definition" << '\n'
            << label << star->getRa() << '\n'
            << label << star->getDec() << '\n'
            << label << logText(star->getSystem()) << '\n'
            << label << star->getProper_motion_ra() << '\n'
            << label << star->getProper_motion_dec() << '\n'
            << label << logText(star->getEpoch()) << '\n'
            << label << star->getParallax() << '\n'
            << label << star->getRadvel() << '\n'
            << label << star->getRshift() << '\n'
            << label << static_cast<double>(star->getMagnitude()) << '\n'
            << label << logText(star->getBand()) << '\n';
    }
}

} // namespace quorin::skopasim
