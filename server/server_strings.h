// The server's fixed texts: status lines, headers, folder listings, task answers and messages. They are
// the server's own words, exactly as clients and administrators see them.
#pragma once

namespace server_strings {

inline constexpr char kServerSoftware[] = "Vexal-TabulonSvr/1.0";
// How every answer begins: its status line up to the status.
inline constexpr char kStatusLinePrefix[] = "HTTP/1.0 ";
inline constexpr char kDateFormat[] = "%a, %d %b %Y %H:%M:%S GMT";
inline constexpr char kListingDateFormat[] = "%m/%d/%y %H:%M";

// Default documents of a folder, in this order; the second list is redirected with a '?' appended.
inline constexpr const char* kDefaultDocuments[] = {"default.html", "default.htm", "index.html", "index.htm"};
inline constexpr const char* kDefaultPrograms[] = {"default.exe", "default.bat"};

// Folder listing.
inline constexpr char kListingHeadingStart[] = "<html><h1>";
inline constexpr char kListingHeadingEnd[] = "</h1><p>\n";
inline constexpr char kListingColumns[] = "<pre> Last Modified       Size %sName\n<hr>\n";
inline constexpr char kListingLine[] = " %-15s %s <a href=\"%s\">%s%-1s</a>\n";
inline constexpr char kListingRootText[] =
    "The URL specified is a folder that does not contain a default document or application. The following "
    "is a listing of what documents and subfolders it does have; please select one:<p>\n";
inline constexpr char kListingParent[] = "<hr><h3><a href=\".\">%s Parent Folder</a></h3>\n";
inline constexpr char kListingEmpty[] = "<strong>empty</strong>\n";
inline constexpr char kListingFoot[] =
    "<hr><em>Do your part to beautify the web! Turn <strong>off</strong> link underlining!</em>\n";
inline constexpr char kListingLinesEnd[] = "</pre>\n";
inline constexpr char kIconBlank[] =
    "<img src=\"/SvrAdmin/Blank.gif\" align=bottom alt=\"     \" border=0 width=16 height=16>";
inline constexpr char kIconFile[] =
    "<img src=\"/SvrAdmin/File.gif\" align=bottom alt=\"     \" border=0 width=16 height=16>";
inline constexpr char kIconFolder[] =
    "<img src=\"/SvrAdmin/Folder.gif\" align=bottom alt=\"     \" border=0 width=16 height=16>";
inline constexpr char kIconParent[] =
    "<img src=\"/SvrAdmin/Prev.gif\" align=bottom alt=\"     \" border=0 width=16 height=16>";

// Listener.
inline constexpr char kPortInUse[] =
    "Port %d is already in use!\n\nMake sure there is no other applications running that are already bound to "
    "that port.";
inline constexpr char kCannotListen[] =
    "Can't listen on port %d!\n\nMake sure the TCP/IP transport is set up correctly and that no other "
    "applications are already listening on that port.";

// Task answers and pages.
inline constexpr char kTaskAnswerHead[] = "Content-Type: text/xml\nCache-Control: max-age=0, no-cache, no-store\n\n";
inline constexpr char kUnableToWriteClientList[] = "Unable to write userip.txt";
inline constexpr char kTimeOutMessage[] =
    "This task is terminated by Tabulon server due to time out. Perhaps there is a bug in Tabulon Server, "
    "please contact ";
inline constexpr char kShutdownMessage[] = "This task is terminated as the server has been shutdown.";
inline constexpr char kSeExceptionDetails[] = "Information for vender: <font color=\"#FF0000\">%s</font>.More Info:%s<br>";
inline constexpr char kOtherExceptionDetails[] = "Information for vender: <font color=\"#FF0000\">%s</font> .<br><br>";
// Why a task failed although its engine ended: its answer went out only in part, or its conversion never
// started.
inline constexpr char kAnswerNotDelivered[] =
    "The answer did not reach the client whole: the connection ended before its last byte was sent.";
inline constexpr char kAnswerUnreadable[] = "The answer could not be read back to be sent: ";
inline constexpr char kConversionRefusedBusy[] =
    "The conversion did not start: the server was too busy (every worker it may give this client was taken). "
    "Please try again later.";
inline constexpr char kConversionNeverArrived[] =
    "The conversion did not start: its request never reached the server, or the server refused it.";

// The files of the client list.
inline constexpr char kClientListFile[] = "userip.txt";
inline constexpr char kHostNameFile[] = "ipmap.txt";

}  // namespace server_strings
