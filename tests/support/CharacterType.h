// Sets the process's LC_CTYPE for the life of the object and puts the one
// before it back.
#pragma once

#include <unistd.h>

#include <clocale>
#include <cstdlib>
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

// A locale this machine may not have, built from the system's locale
// sources into a folder of its own and found through LOCPATH while the
// object lives. `ready` is false when it could not be built.
class GeneratedLocale {
public:
    GeneratedLocale(const char* source, const char* charmap, const char* name) {
        char pattern[] = "/tmp/kxlocale.XXXXXX";
        if (!mkdtemp(pattern)) return;
        folder = pattern;
        const std::string command =
            std::string("localedef -i ") + source + " -f " + charmap + " " + folder + "/" + name + " > /dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return;
        if (const char* old = std::getenv("LOCPATH")) previous = old, hadPrevious = true;
        setenv("LOCPATH", folder.c_str(), 1);
        ready = true;
    }
    ~GeneratedLocale() {
        if (ready) hadPrevious ? setenv("LOCPATH", previous.c_str(), 1) : unsetenv("LOCPATH");
        if (!folder.empty()) std::system(("rm -rf " + folder).c_str());
    }
    GeneratedLocale(const GeneratedLocale&) = delete;
    GeneratedLocale& operator=(const GeneratedLocale&) = delete;
    bool ready = false;

private:
    std::string folder;
    std::string previous;
    bool hadPrevious = false;
};

}  // namespace kxtest
