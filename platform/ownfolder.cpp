/*
 * Turns the result of one ReachFolder walk into a yes or no, with a sentence in why on failure;
 * the two public calls differ in whether a missing folder is allowed or made.
 */
#include "platform/ownfolder.h"

#include "platform/folderwalk.h"
#include "platform/username.h"

namespace kvnplatform
{

namespace
{

bool IsReachedAsItsOwn(const std::string& path, MissingFolders missing, mode_t mode, std::string* why)
{
    const ReachedFolder reached = ReachFolder(path, missing, mode);
    if (reached.OfItsOwn())
        return true;
    if (why)
    {
        // The first cause that applies is named: a problem of the walk, then the place where
        // another user takes over, then the owner of the folder itself.
        const std::string cause =
            !reached.problem.empty() ? reached.problem
            : !reached.handedOverAt.empty()
                ? reached.handedOverAt + " is of the user " + ShownUserName(reached.owner)
                : "it is a folder of the user " + ShownUserName(reached.owner);
        *why = path + " is not a folder of this user's (" + cause + ")";
    }
    return false;
}

} // namespace

bool IsPathOfItsOwn(const std::string& path, std::string* why)
{
    return IsReachedAsItsOwn(path, MissingFolders::Allow, 0755, why);
}

bool MakePathOfItsOwn(const std::string& path, std::string* why, mode_t mode)
{
    return IsReachedAsItsOwn(path, MissingFolders::Make, mode, why);
}

} // namespace kvnplatform
