// The framework as the fuzz targets need it: initialised once, log records
// formatted (a bad format argument shows) and dropped, and a failed
// framework check a finding rather than a message.
#pragma once

#include <wx/init.h>
#include <wx/log.h>

#include <cstdlib>

namespace fuzzsetup {

class DiscardLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}
};

inline void failOnAssert(const wxString&, int, const wxString&, const wxString&, const wxString&) { std::abort(); }

inline void initialise() {
    wxInitialize();
    wxSetAssertHandler(failOnAssert);
    wxLog::SetActiveTarget(new DiscardLog);
}

}  // namespace fuzzsetup
