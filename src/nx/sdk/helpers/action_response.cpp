/*
 * Setting a message drops any earlier action URL; setting a URL keeps the message.
 */
#include "action_response.h"

namespace nx::sdk {

void ActionResponse::setMessageToUser(const std::string& message)
{
    m_messageToUser = message;
    m_actionUrl.clear();
}

} // namespace nx::sdk
