// What makes this program of the family the telescope-interface simulator.
#include "skeleton/programValues.hpp"

namespace quorin::skopa
{

const ProgramValues PROGRAM{"quorin::skopasim",
                            "skopasim",
                            "0.1.0-pre1",
                            "skopa/skopasim/src",
                            {"skopasim", "config/skopasim/config.yaml", "INFO",
                             "skopasim/log.properties", "skopasim/sm.xml",
                             "kavu.rr://127.0.0.1:12081/", "dorsk.tirel:/vexa/"}};

} // namespace quorin::skopa
