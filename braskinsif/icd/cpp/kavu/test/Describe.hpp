// Text forms of the instrument-interface arguments, read through the interface getters. The
// test peer describes what its services received; the tests describe what they sent.
#ifndef BRASKINSIF_TEST_DESCRIBE_HPP
#define BRASKINSIF_TEST_DESCRIBE_HPP

#include <sstream>
#include <string>

#include "Braskinsif.hpp"

namespace braskinsif::test
{

// Turns interface arguments into short strings, so that what a test sent and what a service
// received can be compared as plain text. The describe overloads pick the fields and punctuation,
// and text renders a single value through a stream. Composite overloads call the overloads of
// their parts, which have to be declared above them to be found. Default stream formatting
// applies: a bool becomes 1 or 0, and floating-point values keep six significant digits.
template <typename T> std::string text(const T& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

inline std::string describe(const GuideStarStruct& s)
{
    std::ostringstream out;
    out << "{" << s.getRa() << "," << s.getDec() << "," << s.getSystem() << ","
        << s.getProper_motion_ra() << "," << s.getProper_motion_dec() << "," << s.getEpoch() << ","
        << s.getParallax() << "," << s.getRadvel() << "," << s.getRshift() << ","
        << s.getMagnitude() << "," << s.getBand() << "}";
    return out.str();
}

inline std::string describe(const PresetDataStruct& d)
{
    std::ostringstream out;
    out << d.getRa() << "," << d.getDec() << "," << d.getSystem() << "," << d.getProper_motion_ra()
        << "," << d.getProper_motion_dec() << "," << d.getEpoch() << "," << d.getParallax() << ","
        << d.getRadvel() << "," << d.getRshift() << "," << d.getVelocity_offset_ra() << ","
        << d.getVelocity_offset_dec() << "," << d.getObject_name() << ",[";
    // Stars follow each other with no separator, since the braces already delimit them: two give
    // [{...}{...}] and none gives []. Every pointer in the list is dereferenced, so none may be
    // null.
    for (const auto& star : d.getGuide_stars()) {
        out << describe(*star);
    }
    out << "]";
    return out.str();
}

inline std::string describe(const PresetArgsStruct& a)
{
    // The preset data pointer must be set, because it is dereferenced unchecked.
    return "cmd=" + text(a.getCommand()) + "," + describe(*a.getPreset_data());
}

inline std::string describe(const VelocityOffsetStruct& v)
{
    return text(v.getRa()) + "," + text(v.getDec());
}

inline std::string describe(const OffsetSkyArgsStruct& o)
{
    return text(o.getRa()) + "," + text(o.getDec()) + "," + text(o.getField_stabilization()) + "," +
           o.getGuide_star_param();
}

inline std::string describe(const OffsetFocalPlaneArgsStruct& o)
{
    return text(o.getX()) + "," + text(o.getY()) + "," + text(o.getField_stabilization()) + "," +
           o.getGuide_star_param();
}

inline std::string describe(const AxesPositionStruct& p)
{
    return "(" + text(p.getAlt()) + "," + text(p.getAz()) + ")";
}

inline std::string describe(const LgsPositionsStruct& l)
{
    std::string out = "[";
    for (const auto& p : l.getLgs_position()) {
        out += describe(*p);
    }
    out += "],[";
    // Flags are packed without separators. Positions (1,2) and (3,4) with flags true and false
    // give "[(1,2)(3,4)],[10]," before the last field.
    for (bool flag : l.getApply_new_position()) {
        out += flag ? "1" : "0";
    }
    return out + "]," + text(l.getPreset_with_lpc());
}

inline std::string describe(const AltAzTopic& t)
{
    return text(t.getAlt()) + "," + text(t.getAz());
}

inline std::string describe(const vexa::nimbe::shared_vector<const float>& values)
{
    std::string out = "[";
    for (float v : values) {
        // The semicolon follows every element, the last included: 1 and 2.5 give [1;2.5;], and an
        // empty vector gives [].
        out += text(v) + ";";
    }
    return out + "]";
}

} // namespace braskinsif::test

#endif // BRASKINSIF_TEST_DESCRIBE_HPP
