/*
 * Response to an action carrying an action URL and a message for the user, handed out as C strings
 * that stay valid until that field changes or the object is destroyed; outside SDK generation 5 it
 * also reports two flags, which start false.
 */
#pragma once

#include <string>

#include "../i_action_response.h"
#include "ref_countable.h"

namespace nx::sdk {

class ActionResponse: public RefCountable<IActionResponse>
{
public:
    /** Sets the message and empties the action URL. */
    void setMessageToUser(const std::string& message);
    void setActionUrl(const std::string& url) { m_actionUrl = url; }

    const char* actionUrl() const override { return m_actionUrl.c_str(); }
    const char* messageToUser() const override { return m_messageToUser.c_str(); }
#if OSTREL_SDK_GENERATION != 5
    bool isFirstFlagSet() const override { return m_firstFlag; }
    bool isSecondFlagSet() const override { return m_secondFlag; }
#endif

private:
    std::string m_actionUrl;
    std::string m_messageToUser;
#if OSTREL_SDK_GENERATION != 5
    bool m_firstFlag = false;
    bool m_secondFlag = false;
#endif
};

} // namespace nx::sdk
