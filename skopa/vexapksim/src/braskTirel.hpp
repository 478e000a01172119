// Where the pointing-kernel simulator's published positions are mirrored in the online database.
// The points are fixed: they do not move with the program's prefix, and they must exist before
// the program starts (prepare.sh creates them).
#ifndef SKOPA_VEXAPKSIM_BRASKTIREL_HPP
#define SKOPA_VEXAPKSIM_BRASKTIREL_HPP

namespace quorin::braskinsif::tirel
{

inline constexpr const char* PREFIX = "/vexa/skopa";
inline constexpr const char* BRASK_TARGET_OBSERVED_ALTAZ = "/brask/target_observed_altaz";
inline constexpr const char* BRASK_CURRENT_OBSERVED_ALTAZ = "/brask/current_observed_altaz";

} // namespace quorin::braskinsif::tirel

#endif // SKOPA_VEXAPKSIM_BRASKTIREL_HPP
