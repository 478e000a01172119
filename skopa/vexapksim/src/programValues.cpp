// What makes this program of the family the pointing-kernel simulator.
#include "skeleton/programValues.hpp"

namespace quorin::skopa
{

// The endpoint default is the family's loopback port; the shipped configuration moves it to
// 12083, where the telescope-interface simulator calls the pointing kernel.
const ProgramValues PROGRAM{"quorin::vexapk",
                            "vexapksim",
                            "0.1.0-pre1",
                            "skopa/vexapksim/src",
                            {"vexapksim", "config/vexapksim/config.yaml", "INFO",
                             "vexapksim/log.properties", "vexapksim/sm.xml",
                             "kavu.rr://127.0.0.1:12081/", "dorsk.tirel:/vexa/"}};

} // namespace quorin::skopa
