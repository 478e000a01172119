// Exact text forms of the arguments of the pointing-kernel and simulator-control commands, read
// through the interface getters: the test peers answer with what their services received, the
// tests compare it with what they sent. Numbers are written in hexadecimal floating point, so
// that any change of a bit shows.
#ifndef SKOPA_INTERFACE_TEST_ARGUMENTTEXT_HPP
#define SKOPA_INTERFACE_TEST_ARGUMENTTEXT_HPP

#include <sstream>
#include <string>

#include "Braskinsif.hpp"

namespace skopa::interfacetest
{

template <typename T> std::string exact(T value)
{
    std::ostringstream out;
    out << std::hexfloat << value;
    return out.str();
}

inline std::string describe(const braskinsif::GuideStarStruct& s)
{
    return "{" + exact(s.getRa()) + "," + exact(s.getDec()) + "," + s.getSystem() + "," +
           exact(s.getProper_motion_ra()) + "," + exact(s.getProper_motion_dec()) + "," +
           s.getEpoch() + "," + exact(s.getParallax()) + "," + exact(s.getRadvel()) + "," +
           exact(s.getRshift()) + "," + exact(s.getMagnitude()) + "," + s.getBand() + "}";
}

inline std::string describe(const braskinsif::PresetArgsStruct& args)
{
    const auto data = args.getPreset_data();
    std::string text = "cmd=" + std::to_string(args.getCommand()) + "," + exact(data->getRa()) +
                       "," + exact(data->getDec()) + "," + data->getSystem() + "," +
                       exact(data->getProper_motion_ra()) + "," +
                       exact(data->getProper_motion_dec()) + "," + data->getEpoch() + "," +
                       exact(data->getParallax()) + "," + exact(data->getRadvel()) + "," +
                       exact(data->getRshift()) + "," + exact(data->getVelocity_offset_ra()) + "," +
                       exact(data->getVelocity_offset_dec()) + "," + data->getObject_name() + ",[";
    for (const auto& star : data->getGuide_stars()) {
        text += describe(*star);
    }
    return text + "]";
}

inline std::string describe(const braskinsif::AxesPositionStruct& axes)
{
    return exact(axes.getAlt()) + "," + exact(axes.getAz());
}

/// The answer of an echo service: "<Method>(<arguments>)".
inline std::string echoOf(const std::string& method, const std::string& arguments)
{
    return method + "(" + arguments + ")";
}

} // namespace skopa::interfacetest

#endif // SKOPA_INTERFACE_TEST_ARGUMENTTEXT_HPP
