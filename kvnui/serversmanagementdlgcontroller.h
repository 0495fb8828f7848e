#pragma once

// The scan panel's controller for its server dialogs; it holds no state. The
// panel makes one and shares it with every add-server dialog it opens.
class ServersManagementDlgController
{
};
