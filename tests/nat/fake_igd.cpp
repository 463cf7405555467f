/*
 * Runs a small UPnP gateway on one background thread, which takes SSDP searches and HTTP
 * connections in turn. The reply to a search points the client at the HTTP port the kernel gave
 * the constructor; a GET there returns the device description, and its control URL leads the
 * client to the SOAP calls. Mapping calls go through the hook before they are answered. The mutex
 * guards the action list; sockets, port and strings are set before the thread starts and stay
 * unchanged until it is joined, so they need no lock.
 */
#include "fake_igd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace nattest {
namespace {

constexpr const char* kWANIP = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Returns the text after the first open up to the next close, or "" when either is missing, so
// callers cannot tell an absent field from an empty one. The search for close starts past open
// because open may contain it, as "\r\nST:" contains "\r\n".
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  const size_t a = s.find(open);
  if (a == std::string::npos) return "";
  const size_t b = s.find(close, a + open.size());
  if (b == std::string::npos) return "";
  return s.substr(a + open.size(), b - a - open.size());
}

std::string soap(const std::string& action, const std::string& body) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
         "envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + "Response xmlns:u=\"" + kWANIP + "\">" + body + "</u:" + action +
         "Response></s:Body></s:Envelope>\r\n";
}

}  // namespace

FakeIGD::FakeIGD(const std::string& ip, const std::string& externalIP, MapHook onMap)
    : ip_(ip), external_(externalIP), onMap_(std::move(onMap)) {
  ssdp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ssdp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1900);
  // Bound to any address because on Linux a socket bound to the unicast address would not receive
  // datagrams sent to the multicast group. The interface is chosen by the group membership
  // instead.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq group{};
  inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
  inet_pton(AF_INET, ip.c_str(), &group.imr_interface);
  if (bind(ssdp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    close(ssdp_);
    ssdp_ = -1;
    return;
  }
  http_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in h{};
  h.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &h.sin_addr);
  socklen_t len = sizeof h;
  // The port in h is still 0, so the kernel picks a free one and getsockname reads it back for the
  // LOCATION header. On failure ssdp_ stays open for the destructor to close, and ok() is false
  // through http_.
  if (bind(http_, reinterpret_cast<sockaddr*>(&h), sizeof h) != 0 || listen(http_, 8) != 0 ||
      getsockname(http_, reinterpret_cast<sockaddr*>(&h), &len) != 0) {
    close(http_);
    http_ = -1;
    return;
  }
  httpPort_ = ntohs(h.sin_port);
  // Started last, once both sockets listen and httpPort_ is set, since serve() reads them at once.
  thread_ = std::thread([this] { serve(); });
}

FakeIGD::~FakeIGD() {
  stop_ = true;
  // The descriptors are closed only after the join, as the thread may still be polling them. After
  // a failed constructor there is no thread to join.
  if (thread_.joinable()) thread_.join();
  if (ssdp_ >= 0) close(ssdp_);
  if (http_ >= 0) close(http_);
}

std::vector<std::string> FakeIGD::Actions() const {
  std::lock_guard lock(mu_);
  return actions_;
}

void FakeIGD::serve() {
  while (!stop_) {
    pollfd p[2] = {{.fd = ssdp_, .events = POLLIN, .revents = 0},
                   {.fd = http_, .events = POLLIN, .revents = 0}};
    // The 50 ms timeout bounds how long an idle thread takes to notice stop_; a timeout and an
    // error both go back to that check.
    if (poll(p, 2, 50) <= 0) continue;
    if (p[0].revents & POLLIN) answerSearch();
    if (p[1].revents & POLLIN) {
      const int conn = accept4(http_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        // Served to the end before the next poll, so calls of the hook never overlap.
        answerHTTP(conn);
        close(conn);
      }
    }
  }
}

void FakeIGD::answerSearch() {
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      recvfrom(ssdp_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return;
  const std::string req(buf, static_cast<size_t>(n));
  // Other traffic to the group, such as NOTIFY announcements, is ignored.
  if (req.rfind("M-SEARCH", 0) != 0) return;
  // "\r\n" first, or HOST: would match.
  std::string st = between(req, "\r\nST:", "\r\n");
  if (st.empty()) st = between(req, "\r\nst:", "\r\n");
  while (!st.empty() && st.front() == ' ') st.erase(0, 1);
  // The URNs match by substring, so any version number after the type is accepted. A request
  // without ST leaves st empty, matches nothing and gets no reply. The accepted target is echoed
  // in ST and USN.
  if (st.find("InternetGatewayDevice") == std::string::npos &&
      st.find("WANIPConnection") == std::string::npos && st != "ssdp:all" &&
      st != "upnp:rootdevice") {
    return;
  }
  const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                            "\r\nUSN: uuid:5c9e2f3a-0000-4000-8000-000000000001::" + st +
                            "\r\nEXT:\r\nSERVER: test/1 UPnP/1.1 fake/1\r\nLOCATION: http://" +
                            ip_ + ":" + std::to_string(httpPort_) + "/rootDesc.xml\r\n\r\n";
  sendto(ssdp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

void FakeIGD::answerHTTP(int conn) {
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  // Keeps a client that connects and then sends nothing from holding up the only serving thread:
  // recv fails after two seconds and whatever has arrived is handled.
  setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[4096];
  size_t want = std::string::npos;
  while (true) {
    const ssize_t n = recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
    const size_t head = req.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    if (want == std::string::npos) {
      std::string cl = between(req, "Content-Length:", "\r\n");
      if (cl.empty()) cl = between(req, "CONTENT-LENGTH:", "\r\n");
      // The full request size, worked out once when the headers are complete. With the blank line
      // found at 200 and a Content-Length of 300 it is 200 + 4 + 300 = 504. Without a length atoi
      // gives 0, so a GET ends with its headers.
      want = head + 4 + static_cast<size_t>(std::atoi(cl.c_str()));
    }
    if (req.size() >= want) break;
  }
  std::string body;
  if (req.rfind("GET ", 0) == 0) {
    // The same description answers a GET of any path. The WANIPConnection service sits two devices
    // below the root, inside WANDevice and WANConnectionDevice, where the standard places it.
    body =
        "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion>"
        "<major>1</major><minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:"
        "device:InternetGatewayDevice:1</deviceType><friendlyName>test gateway</friendlyName>"
        "<UDN>uuid:5c9e2f3a-0000-4000-8000-000000000001</UDN><deviceList><device><deviceType>"
        "urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service><serviceType>"
        "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType><serviceId>"
        "urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/cif</controlURL>"
        "<eventSubURL>/evt</eventSubURL><SCPDURL>/cif.xml</SCPDURL></service></serviceList>"
        "<deviceList><device><deviceType>"
        "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
        "<serviceType>" +
        std::string(kWANIP) +
        "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl"
        "</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>"
        "</serviceList></device></deviceList></device></deviceList></device></root>\r\n";
  } else {
    // Taken from the SOAPAction header, where the service type is followed by "#", the action and
    // a quote. The namespace in the body has no "#", so it does not match.
    const std::string action = between(req, std::string(kWANIP) + "#", "\"");
    {
      // Unknown actions are recorded too. The lock is released before the hook runs, so a slow
      // hook does not block Actions().
      std::lock_guard lock(mu_);
      actions_.push_back(action);
    }
    if (action == "GetStatusInfo") {
      body = soap(action,
                  "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>"
                  "ERROR_NONE</NewLastConnectionError><NewUptime>100</NewUptime>");
    } else if (action == "GetExternalIPAddress") {
      body = soap(action, "<NewExternalIPAddress>" + external_ + "</NewExternalIPAddress>");
    } else if (action == "AddPortMapping" || action == "DeletePortMapping") {
      // Missing elements read as 0 or an empty string. DeletePortMapping by the standard names
      // only remote host, external port and protocol, so for a removal the hook has to find its
      // rule by the external port.
      const auto ext = static_cast<uint16_t>(
          std::atoi(between(req, "<NewExternalPort>", "</NewExternalPort>").c_str()));
      const auto in = static_cast<uint16_t>(
          std::atoi(between(req, "<NewInternalPort>", "</NewInternalPort>").c_str()));
      const auto lease = static_cast<uint32_t>(
          std::atoi(between(req, "<NewLeaseDuration>", "</NewLeaseDuration>").c_str()));
      const std::string client = between(req, "<NewInternalClient>", "</NewInternalClient>");
      // Runs before the response is sent, so the hook has finished by the time the client learns
      // of success.
      if (onMap_) onMap_(in, ext, action == "AddPortMapping" ? lease : 0, client);
      body = soap(action, "");
    } else {
      const std::string fault =
          "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n";
      // Sent here because the code below always writes a 200 status; serve() closes the connection
      // after the return. MSG_NOSIGNAL makes a client that has gone an error instead of a SIGPIPE
      // that would end the test process.
      send(conn, fault.data(), fault.size(), MSG_NOSIGNAL);
      return;
    }
  }
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  const std::string all = head + body;
  send(conn, all.data(), all.size(), MSG_NOSIGNAL);
}

}  // namespace nattest
