/*
 * Builds Redfish Message objects from a fixed table of DMTF registry entries keyed by full message
 * id. registry() keeps each id's severity, text template and resolution in a function-local static
 * map that is built once, on first use. message() looks an id up, fills its %1, %2 … marks from
 * the arguments and assembles the JSON. An id missing from the table still yields a message: its
 * text is the id itself, its severity "OK", and its resolution "None." unless one is passed.
 */
#include "messages.h"

#include <map>

namespace zokfwd {

namespace {

// One registry row: a severity string, a message template whose %N marks take the N-th argument
// counting from 1, and the default resolution text. All three point at string literals, so they
// stay valid for the whole run.
struct Entry {
    const char *severity;
    const char *text;
    const char *resolution;
};

// The map is a function-local static, so it is built on the first call (thread-safely since C++11)
// and shared by every later call; callers get a const reference, not a copy.
const std::map<std::string, Entry> &registry()
{
    // Keys carry the registry prefix and version (Base.1.19.0, Update.1.2.0, TaskEvent.1.0.3), so
    // a lookup needs the full id; an id with any other version is not found and takes the fallback
    // in message().
    static const std::map<std::string, Entry> r = {
        {"Base.1.19.0.ActionNotSupported",
         {"Critical", "The action %1 is not supported by the resource.",
          "The action supplied cannot be resubmitted to the implementation.  Perhaps the action "
          "was invalid, the wrong resource was the target or the implementation documentation "
          "may be of assistance."}},
        {"Base.1.19.0.ActionParameterMissing",
         {"Critical", "The action %1 requires the parameter %2 to be present in the request body.",
          "Supply the action with the required parameter in the request body when the request "
          "is resubmitted."}},
        {"Base.1.19.0.ActionParameterUnknown",
         {"Warning", "The action %1 was submitted with the invalid parameter %2.",
          "Correct the invalid action parameter and resubmit the request if the operation failed."}},
        {"Base.1.19.0.ActionParameterValueFormatError",
         {"Warning",
          "The value '%1' for the parameter %2 in the action %3 is not a format that the "
          "parameter can accept.",
          "Correct the value for the parameter in the request body and resubmit the request if "
          "the operation failed."}},
        {"Base.1.19.0.ActionParameterValueNotInList",
         {"Warning",
          "The value '%1' for the parameter %2 in the action %3 is not in the list of "
          "acceptable values.",
          "Choose a value from the enumeration list that the implementation can support and "
          "resubmit the request if the operation failed."}},
        {"Base.1.19.0.ActionParameterValueTypeError",
         {"Warning",
          "The value '%1' for the parameter %2 in the action %3 is not a type that the "
          "parameter can accept.",
          "Correct the value for the parameter in the request body and resubmit the request if "
          "the operation failed."}},
        {"Base.1.19.0.AuthenticationTokenRequired",
         {"Critical",
          "The request could not be performed because an authentication token was not provided.",
          "Obtain a valid authentication token and resubmit the request."}},
        {"Base.1.19.0.CouldNotEstablishConnection",
         {"Critical", "The service failed to establish a connection with the URI '%1'.",
          "Ensure that the URI contains a valid and reachable node name, protocol information "
          "and other URI components."}},
        {"Base.1.19.0.Created", {"OK", "The resource was created successfully.", "None."}},
        {"Base.1.19.0.GeneralError",
         {"Critical",
          "A general error has occurred.  See Resolution for information on how to resolve the "
          "error, or @Message.ExtendedInfo if Resolution is not provided.",
          "None."}},
        {"Base.1.19.0.InsufficientPrivilege",
         {"Critical",
          "There are insufficient privileges for the account or credentials associated with the "
          "current session to perform the requested operation.",
          "Either abandon the operation or change the associated access rights and resubmit the "
          "request if the operation failed."}},
        {"Base.1.19.0.InternalError",
         {"Critical",
          "The request failed due to an internal service error.  The service is still "
          "operational.",
          "Resubmit the request.  If the problem persists, consider resetting the service."}},
        {"Base.1.19.0.MalformedJSON",
         {"Critical",
          "The request body submitted was malformed JSON and could not be parsed by the "
          "receiving service.",
          "Ensure that the request body is valid JSON and resubmit the request."}},
        {"Base.1.19.0.NoValidSession",
         {"Critical", "There is no valid session established with the implementation.",
          "Establish a session before attempting any operations."}},
        {"Base.1.19.0.OperationNotAllowed",
         {"Critical", "The HTTP method is not allowed on this resource.", "None."}},
        {"Base.1.19.0.PayloadTooLarge",
         {"Critical", "The supplied payload exceeds the maximum size supported by the service.",
          "Resubmit the request with a payload that is within the maximum size supported by the "
          "service."}},
        {"Base.1.19.0.PropertyMissing",
         {"Warning",
          "The property %1 is a required property and must be included in the request.",
          "Ensure that the property is in the request body and has a valid value and resubmit "
          "the request if the operation failed."}},
        {"Base.1.19.0.PropertyUnknown",
         {"Warning", "The property %1 is not in the list of valid properties for the resource.",
          "Remove the unknown property from the request body and resubmit the request if the "
          "operation failed."}},
        {"Base.1.19.0.PropertyValueNotInList",
         {"Warning", "The value '%1' for the property %2 is not in the list of acceptable values.",
          "Choose a value from the enumeration list that the implementation can support and "
          "resubmit the request if the operation failed."}},
        {"Base.1.19.0.PropertyValueTypeError",
         {"Warning", "The value '%1' for the property %2 is not a type that the property can "
                     "accept.",
          "Correct the value for the property in the request body and resubmit the request if "
          "the operation failed."}},
        {"Base.1.19.0.ResourceNotFound",
         {"Critical", "The requested resource of type %1 named '%2' was not found.",
          "Provide a valid resource identifier and resubmit the request."}},
        {"Base.1.19.0.ServiceShuttingDown",
         {"Critical",
          "The operation failed because the service is shutting down and can no longer take "
          "incoming requests.",
          "When the service becomes available, resubmit the request if the operation failed."}},
        {"Base.1.19.0.ServiceTemporarilyUnavailable",
         {"Critical", "The service is temporarily unavailable.  Retry in %1 seconds.",
          "Wait for the indicated retry duration and retry the operation."}},
        {"Base.1.19.0.SessionLimitExceeded",
         {"Critical",
          "The session establishment failed due to the number of simultaneous sessions "
          "exceeding the limit of the implementation.",
          "Reduce the number of other sessions before trying to establish the session or "
          "increase the limit of simultaneous sessions, if supported."}},
        {"Base.1.19.0.Success", {"OK", "The request completed successfully.", "None."}},
        {"Base.1.19.0.UnrecognizedRequestBody",
         {"Warning", "The service detected a malformed request body that it was unable to "
                     "interpret.",
          "Correct the request body and resubmit the request if it failed."}},
        {"Update.1.2.0.ApplyFailed",
         {"Critical", "Installation of image '%1' to '%2' failed.", "None."}},
        {"Update.1.2.0.NoTargetsDetermined",
         {"OK", "No target device will be updated with image '%1'.", "None."}},
        {"Update.1.2.0.TargetDetermined",
         {"OK", "The target device '%1' will be updated with image '%2'.", "None."}},
        {"Update.1.2.0.TransferFailed",
         {"Critical", "Transfer of image '%1' to '%2' failed.", "None."}},
        {"Update.1.2.0.TransferringToComponent",
         {"OK", "Image '%1' is being transferred to '%2'.", "None."}},
        {"Update.1.2.0.UpdateInProgress", {"OK", "An update is in progress.", "None."}},
        {"Update.1.2.0.UpdateNotApplicable",
         {"Warning", "Image '%1' was not applicable to device '%2'.", "None."}},
        {"Update.1.2.0.UpdateSuccessful",
         {"OK", "Device '%1' successfully updated with image '%2'.", "None."}},
        {"Update.1.2.0.VerificationFailed",
         {"Critical", "Verification of image '%1' at '%2' failed.", "None."}},
        {"TaskEvent.1.0.3.TaskAborted",
         {"Critical", "The task with Id '%1' has completed with errors.", "None."}},
        {"TaskEvent.1.0.3.TaskCompletedOK",
         {"OK", "The task with Id '%1' has completed.", "None."}},
        {"TaskEvent.1.0.3.TaskCompletedWarning",
         {"Warning", "The task with Id '%1' has completed with warnings.", "None."}},
        {"TaskEvent.1.0.3.TaskStarted", {"OK", "The task with Id '%1' has started.", "None."}},
    };
    return r;
}

} // namespace

// Resolves the id, substitutes the arguments and returns a #Message.v1_3_0.Message. A non-empty
// `resolution` replaces the registry's default, and the arguments also go unchanged into
// MessageArgs.
nlohmann::json message(const std::string &id, const std::vector<std::string> &args,
                       const std::string &resolution)
{
    auto it = registry().find(id);
    // An unknown id becomes its own text, which then goes through the same placeholder
    // substitution (normally there are no marks to replace).
    std::string text = it != registry().end() ? it->second.text : id;
    // Marks are replaced from the highest index down, so with ten or more arguments "%10" is
    // filled before "%1" could match its first two characters. Only marks up to args.size() are
    // touched; a template mark with no argument, such as %2 when one argument is given, stays in
    // the text as written.
    for (size_t i = args.size(); i > 0; --i) {
        const std::string mark = "%" + std::to_string(i);
        // Each search resumes just past the inserted argument, so an argument that contains its
        // own mark is not substituted again and the loop ends. Example: ActionParameterMissing
        // with {"#Update.Start", "Targets"}: i = 2 turns %2 into Targets, then i = 1 turns %1 into
        // #Update.Start, giving "The action #Update.Start requires the parameter Targets to be
        // present in the request body."
        for (size_t p = text.find(mark); p != std::string::npos;
             p = text.find(mark, p + args[i - 1].size()))
            text.replace(p, mark.size(), args[i - 1]);
    }
    // Severity and MessageSeverity carry the same value (both "OK" for an unknown id), so a client
    // reading either property sees it.
    nlohmann::json m = {{"@odata.type", "#Message.v1_3_0.Message"},
                        {"MessageId", id},
                        {"Message", text},
                        {"MessageArgs", args},
                        {"Severity", it != registry().end() ? it->second.severity : "OK"},
                        {"MessageSeverity", it != registry().end() ? it->second.severity : "OK"},
                        {"Resolution", !resolution.empty()
                                           ? resolution
                                           : (it != registry().end() ? it->second.resolution
                                                                     : "None.")}};
    return m;
}

} // namespace zokfwd
