// Services whose every command calls one overridable function: for the tests that need an
// implementation of a service form but care about one command at most.
#ifndef BRASKINSIF_TEST_SCRIPTEDSERVICES_HPP
#define BRASKINSIF_TEST_SCRIPTEDSERVICES_HPP

#include <functional>
#include <string>

#include "Braskinsif.hpp"

namespace braskinsif::test
{

// Implements the command and laser guide star interfaces, each in an asynchronous and a blocking
// form, by forwarding every call to the object's public behaviour function. A call passes on just
// the command's name; its arguments are dropped, and whatever behaviour returns goes back to the
// caller unchanged. A test can therefore replace behaviour to script one command and leave the
// others answering "OK". Nothing guards the member with a lock, so assign it before another thread
// can call the service. It must not be left empty, or the next command throws
// std::bad_function_call.
class ScriptedAsyncCommands : public AsyncCommands
{
public:
    /// Called with the command's name; answers "OK" unless replaced.
    std::function<vexa::nimbe::future<std::string>(const char*)> behaviour = [](const char*) {
        // The future is already complete, so a caller that waits on it returns at once. The
        // explicit std::string matters: passing the bare literal would not produce a future of
        // std::string. A replacement may instead return the future of a promise it holds, which
        // keeps the command pending until the test fulfils it.
        return boost::make_ready_future(std::string("OK"));
    };
    vexa::nimbe::future<std::string> Preset(const std::shared_ptr<PresetArgsStruct>&) override
    {
        // The name arrives as a const char*, so a replacement should compare its contents, with
        // strcmp or through std::string, and not the pointer. For example, a function that tests
        // for "Preset" and otherwise returns a ready "OK" scripts this command alone.
        return behaviour("Preset");
    }
    vexa::nimbe::future<std::string> RequestControl(ControlModeEnum) override
    {
        return behaviour("RequestControl");
    }
    vexa::nimbe::future<std::string> ReleaseControl(ReleaseModeEnum) override
    {
        return behaviour("ReleaseControl");
    }
    // Behaviour runs on the calling thread before the method returns. If it throws, the exception
    // leaves the method directly and is not stored in a future; to model a command that fails
    // later, return a future that holds the exception.
    vexa::nimbe::future<std::string> GetConfig() override { return behaviour("GetConfig"); }
    vexa::nimbe::future<std::string> GetFitsStart() override { return behaviour("GetFitsStart"); }
    vexa::nimbe::future<std::string> GetFitsEnd() override { return behaviour("GetFitsEnd"); }
    vexa::nimbe::future<std::string> GetFitsNow() override { return behaviour("GetFitsNow"); }
    vexa::nimbe::future<std::string> SetObservingWavelength(float) override
    {
        return behaviour("SetObservingWavelength");
    }
    vexa::nimbe::future<std::string>
    SetVelocityOffset(const std::shared_ptr<VelocityOffsetStruct>&) override
    {
        return behaviour("SetVelocityOffset");
    }
    vexa::nimbe::future<std::string>
    OffsetSetSky(const std::shared_ptr<OffsetSkyArgsStruct>&) override
    {
        return behaviour("OffsetSetSky");
    }
    vexa::nimbe::future<std::string>
    OffsetSetFocalPlane(const std::shared_ptr<OffsetFocalPlaneArgsStruct>&) override
    {
        return behaviour("OffsetSetFocalPlane");
    }
    vexa::nimbe::future<std::string> InsRefSetReferenceFocus(float) override
    {
        return behaviour("InsRefSetReferenceFocus");
    }
    // The vector is never read, so an empty one or one of any length gets the same answer.
    vexa::nimbe::future<std::string>
    InsRefSetReferenceAberration(const vexa::nimbe::shared_vector<const float>&) override
    {
        return behaviour("InsRefSetReferenceAberration");
    }
    // Both values of the flag lead to the same call, so behaviour cannot tell RousDisable(true)
    // from RousDisable(false).
    vexa::nimbe::future<std::string> RousDisable(bool) override { return behaviour("RousDisable"); }
    vexa::nimbe::future<std::string> RousExecute(bool) override { return behaviour("RousExecute"); }
    vexa::nimbe::future<std::string>
    LgsSetAsterism(const std::shared_ptr<LgsPositionsStruct>&) override
    {
        return behaviour("LgsSetAsterism");
    }
    vexa::nimbe::future<std::string> LgsSetTrackingMode(LgsTrackingModeEnum) override
    {
        return behaviour("LgsSetTrackingMode");
    }
    vexa::nimbe::future<std::string> LgsSetOpsMode(LgsOperationalModeEnum) override
    {
        return behaviour("LgsSetOpsMode");
    }
};

// Blocking counterpart of ScriptedAsyncCommands. It passes the same name for each command, so the
// name test in a script can serve both forms; only the return type differs.
class ScriptedCommands : public Commands
{
public:
    /// Called with the command's name; answers "OK" unless replaced.
    std::function<std::string(const char*)> behaviour = [](const char*) {
        // The answer is returned by value and is the command's result. A replacement that waits
        // holds up the caller for that long, and one that throws makes the command itself throw.
        return std::string("OK");
    };
    // The pointer is not dereferenced, so even a null argument reaches behaviour normally.
    std::string Preset(const std::shared_ptr<PresetArgsStruct>&) override
    {
        return behaviour("Preset");
    }
    std::string RequestControl(ControlModeEnum) override { return behaviour("RequestControl"); }
    std::string ReleaseControl(ReleaseModeEnum) override { return behaviour("ReleaseControl"); }
    std::string GetConfig() override { return behaviour("GetConfig"); }
    std::string GetFitsStart() override { return behaviour("GetFitsStart"); }
    std::string GetFitsEnd() override { return behaviour("GetFitsEnd"); }
    std::string GetFitsNow() override { return behaviour("GetFitsNow"); }
    std::string SetObservingWavelength(float) override
    {
        return behaviour("SetObservingWavelength");
    }
    std::string SetVelocityOffset(const std::shared_ptr<VelocityOffsetStruct>&) override
    {
        return behaviour("SetVelocityOffset");
    }
    std::string OffsetSetSky(const std::shared_ptr<OffsetSkyArgsStruct>&) override
    {
        return behaviour("OffsetSetSky");
    }
    std::string OffsetSetFocalPlane(const std::shared_ptr<OffsetFocalPlaneArgsStruct>&) override
    {
        return behaviour("OffsetSetFocalPlane");
    }
    std::string InsRefSetReferenceFocus(float) override
    {
        return behaviour("InsRefSetReferenceFocus");
    }
    std::string
    InsRefSetReferenceAberration(const vexa::nimbe::shared_vector<const float>&) override
    {
        return behaviour("InsRefSetReferenceAberration");
    }
    std::string RousDisable(bool) override { return behaviour("RousDisable"); }
    std::string RousExecute(bool) override { return behaviour("RousExecute"); }
    std::string LgsSetAsterism(const std::shared_ptr<LgsPositionsStruct>&) override
    {
        return behaviour("LgsSetAsterism");
    }
    std::string LgsSetTrackingMode(LgsTrackingModeEnum) override
    {
        return behaviour("LgsSetTrackingMode");
    }
    std::string LgsSetOpsMode(LgsOperationalModeEnum) override
    {
        return behaviour("LgsSetOpsMode");
    }
};

// Same scheme for the laser guide star commands. Its behaviour is separate from that of
// ScriptedAsyncCommands, so a test using both services scripts each one on its own.
class ScriptedAsyncLaserGuideStar : public AsyncLaserGuideStar
{
public:
    /// Called with the command's name; answers "OK" unless replaced.
    std::function<vexa::nimbe::future<std::string>(const char*)> behaviour = [](const char*) {
        // As there is one function per object, state captured by a replacement is shared by all
        // commands of that object, which lets a script count calls or record their order.
        return boost::make_ready_future(std::string("OK"));
    };
    vexa::nimbe::future<std::string> EnablePositionStream(bool) override
    {
        return behaviour("EnablePositionStream");
    }
    vexa::nimbe::future<std::string> SetJlmIgnore(bool) override
    {
        return behaviour("SetJlmIgnore");
    }
    vexa::nimbe::future<std::string> SetActiveUnit(bool) override
    {
        return behaviour("SetActiveUnit");
    }
    vexa::nimbe::future<std::string> JlmSetParkPos(LgsParkPosEnum) override
    {
        return behaviour("JlmSetParkPos");
    }
    // The override keyword ties each signature to the interface: if a parameter type there
    // changes, this class stops compiling instead of silently adding an unrelated overload.
    vexa::nimbe::future<std::string>
    JlmSetOffsetPos(const std::shared_ptr<AxesPositionStruct>&) override
    {
        return behaviour("JlmSetOffsetPos");
    }
    vexa::nimbe::future<std::string>
    FsmSetOffsetPos(const std::shared_ptr<AxesPositionStruct>&) override
    {
        return behaviour("FsmSetOffsetPos");
    }
    vexa::nimbe::future<std::string> SetLaserDetuning(bool) override
    {
        return behaviour("SetLaserDetuning");
    }
    vexa::nimbe::future<std::string> SetFocusOffset(float) override
    {
        return behaviour("SetFocusOffset");
    }
    vexa::nimbe::future<std::string> SetOpsState(LgsOperationalStateEnum) override
    {
        return behaviour("SetOpsState");
    }
};

// Blocking form of ScriptedAsyncLaserGuideStar, with matching command names.
class ScriptedLaserGuideStar : public LaserGuideStar
{
public:
    /// Called with the command's name; answers "OK" unless replaced.
    std::function<std::string(const char*)> behaviour = [](const char*) {
        // Each instance starts with its own copy of this default, so replacing it in one object
        // leaves others unaffected.
        return std::string("OK");
    };
    // The literal is the only thing that identifies the command to a script, so keep it equal to
    // the method name when adding or renaming one.
    std::string EnablePositionStream(bool) override { return behaviour("EnablePositionStream"); }
    std::string SetJlmIgnore(bool) override { return behaviour("SetJlmIgnore"); }
    std::string SetActiveUnit(bool) override { return behaviour("SetActiveUnit"); }
    std::string JlmSetParkPos(LgsParkPosEnum) override { return behaviour("JlmSetParkPos"); }
    std::string JlmSetOffsetPos(const std::shared_ptr<AxesPositionStruct>&) override
    {
        return behaviour("JlmSetOffsetPos");
    }
    std::string FsmSetOffsetPos(const std::shared_ptr<AxesPositionStruct>&) override
    {
        return behaviour("FsmSetOffsetPos");
    }
    std::string SetLaserDetuning(bool) override { return behaviour("SetLaserDetuning"); }
    // The offset is discarded: SetFocusOffset(0.5f) and SetFocusOffset(-2.0f) both reach behaviour
    // as "SetFocusOffset". A test that must check the value needs its own override.
    std::string SetFocusOffset(float) override { return behaviour("SetFocusOffset"); }
    std::string SetOpsState(LgsOperationalStateEnum) override { return behaviour("SetOpsState"); }
};

} // namespace braskinsif::test

#endif // BRASKINSIF_TEST_SCRIPTEDSERVICES_HPP
