// What makes this program of the family the server.
#include "skeleton/programValues.hpp"

namespace quorin::skopa
{

const ProgramValues PROGRAM{"quorin::skopa",
                            "skopanimbe",
                            "0.1.0-pre1",
                            "skopa/skopanimbe/src",
                            {"skopanimbe", "config/skopanimbe/config.yaml", "INFO",
                             "skopanimbe/log.properties", "skopanimbe/sm.xml",
                             "kavu.rr://0.0.0.0:12081/", "dorsk.tirel:/vexa/"}};

} // namespace quorin::skopa
