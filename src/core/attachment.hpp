// A slot for an object of a higher module. The ground floor keeps such an
// object alive (in AppState) or passes it to the commands (in CommandContext)
// without knowing its type; only the module that owns the type derives from
// Attachment, stores its object and casts it back.
#pragma once

namespace qv::core {

class Attachment {
public:
    virtual ~Attachment() = default;
};

}  // namespace qv::core
