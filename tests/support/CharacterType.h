// Sets the process's LC_CTYPE for the life of the object and puts the one
// before it back.
#pragma once

#include <clocale>
#include <string>

namespace kxtest {

class CharacterType {
public:
    explicit CharacterType(const char* name) : previous(std::setlocale(LC_CTYPE, nullptr)) {
        took = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CharacterType() { std::setlocale(LC_CTYPE, previous.c_str()); }
    CharacterType(const CharacterType&) = delete;
    CharacterType& operator=(const CharacterType&) = delete;
    // Whether the system has the locale.
    bool took = false;

private:
    std::string previous;
};

}  // namespace kxtest
