#pragma once

// Windows only: a file's access list, told and set the way the program's
// own files need it (the owner, SYSTEM and the Administrators, nobody else).

#include <memory>
#include <string>

namespace platform::windows {

std::wstring wide(const std::string& utf8);
std::string utf8(const std::wstring& wide);
// The system's text for an error code, in the desktop's language.
std::string errorText(unsigned long code);

// What the access list of an open handle or a named file says.
struct Access {
  bool read = false;         // the list could be read
  bool ownedByUser = false;  // its owner is the user running this
  bool others = false;       // someone besides the owner, SYSTEM and the Administrators may read or change it
};
Access accessOf(const std::string& path);
Access accessOf(void* handle);

// A security descriptor for a new file or folder (inherited by what is made
// inside a folder) that lets only this user, SYSTEM and the Administrators in.
class PrivateDescriptor {
 public:
  explicit PrivateDescriptor(bool folder);
  ~PrivateDescriptor();
  PrivateDescriptor(const PrivateDescriptor&) = delete;
  PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;
  // A SECURITY_ATTRIBUTES*, null when it could not be made.
  void* attributes();

 private:
  struct Data;
  std::unique_ptr<Data> d_;
};

// Replaces the access list of `handle` by the private one, not inherited.
// An error code, 0 on success.
unsigned long makePrivate(void* handle, bool folder);

}  // namespace platform::windows
