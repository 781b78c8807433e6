/* The DMTF registry messages zokfwd sends, with their texts. */
#ifndef ZOKFWD_MESSAGES_H
#define ZOKFWD_MESSAGES_H

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zokfwd {

/* A Message object (#Message.v1_3_0.Message) for `id` ("Base.1.19.0.X",
 * "Update.1.2.0.Y", "TaskEvent.1.0.3.Z") with its arguments filled in. */
nlohmann::json message(const std::string &id, const std::vector<std::string> &args = {},
                       const std::string &resolution = std::string());

} // namespace zokfwd

#endif
