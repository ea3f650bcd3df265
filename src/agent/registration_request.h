#pragma once

#include <string>

/** What the engine asks the agent to register (doRegister) or remove. */
struct RegistrationRequest
{
    std::string accountNumber;
    std::string serviceUser;
    std::string servicePassword;
    std::string hostUser;
    std::string hostPassword;
    std::string location;
    bool doRegister = false;
};
