// Collects what the framework's assertion handler is given while it exists,
// instead of letting the default handler stop the test.
#pragma once

#include <wx/debug.h>
#include <wx/string.h>

#include <vector>

namespace kxtest {

class AssertCapture {
public:
    AssertCapture() : previous(wxSetAssertHandler(&AssertCapture::record)) { messages().clear(); }
    ~AssertCapture() { wxSetAssertHandler(previous); }
    AssertCapture(const AssertCapture&) = delete;
    AssertCapture& operator=(const AssertCapture&) = delete;

    // Static because the handler is a plain function; cleared by each new capture.
    static std::vector<wxString>& messages() {
        static std::vector<wxString> m;
        return m;
    }

private:
    static void record(const wxString&, int, const wxString&, const wxString&, const wxString& msg) {
        messages().push_back(msg);
    }
    wxAssertHandler_t previous;
};

}  // namespace kxtest
