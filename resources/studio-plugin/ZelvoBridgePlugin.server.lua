-- Zelvo Roblox Bridge plugin for Roblox Studio.
--
-- Polls the Zelvo Roblox Bridge on this machine for Studio jobs, inserts each job's model with its
-- materials and animation clips into the open place as one undoable change, and reports the outcome.
--
-- Written in the part of Lua 5.1 that Luau also accepts, so that the same file runs in Roblox Studio and
-- under lua5.1 in the bridge's tests. Everything that talks to Roblox arrives through the `env` table that
-- main() builds from Studio's globals; the logic below never reaches for a global of its own.

local PROTOCOL = 6 -- the bridge gives jobs to plugins of this protocol or later
local BRIDGE_URL = "http://127.0.0.1:5331"
-- The bridge counts the plugin as online for 4 s after a poll, so a live plugin polls well within that.
local POLL_SECONDS = 1.0
local BACKOFF_SECONDS = 3.0
local AUTO_SETTING = "ZelvoBridgeAutoImport"
local ANIMATIONS_FOLDER = "ZelvoAnimations"

-- English texts until the bridge has sent its own in the Studio locale (the bridge may not be running).
local FALLBACK_STRINGS = {
	plugin_connecting = "Connecting to Zelvo Roblox Bridge…",
	plugin_hint = "Turn on Auto import to insert models from Zelvo automatically. HTTP requests must be allowed.",
	plugin_auto_import = "Auto import",
	plugin_executable_path = "Bridge location",
	plugin_inserting = "Inserting model…",
	plugin_inserted = "Model inserted",
	plugin_import_failed = "Import failed",
	plugin_waiting_zelvo = "Waiting for Zelvo to connect…",
	plugin_connected_paused = "Connected. Auto import is off: turn it on to receive models.",
	plugin_waiting_model = "Connected. Waiting for a model from Zelvo…",
	plugin_unavailable = "Zelvo Roblox Bridge is not running. Start it, then allow HTTP requests in Roblox Studio.",
	plugin_auto_paused = "Auto import paused",
}

-- Failures that the bridge's strings do not cover: the bridge cannot be asked for them.
local FAILURE_TEXTS = {
	http_disabled = "HTTP requests are not enabled in this place. Turn them on in Game Settings → Security → Allow HTTP Requests.",
	timeout = "Zelvo Roblox Bridge did not answer in time.",
	refused = "Zelvo Roblox Bridge refused the request: ",
	bad_answer = "Zelvo Roblox Bridge sent an answer this plugin cannot read. Update the bridge and the plugin together.",
	network = "Could not reach Zelvo Roblox Bridge: ",
}

local function text_of(value)
	if type(value) == "string" then
		return value
	end
	return tostring(value)
end

-- Percent-encodes a query value.
local function url_encode(value)
	return (string.gsub(value, "[^%w%-_%.~]", function(c)
		return string.format("%%%02X", string.byte(c))
	end))
end

---------------------------------------------------------------------------------------------------------
-- Bridge: every network call of the plugin. Answers are checked against their expected shape here, so the
-- rest of the plugin works only with well-formed values. A failure is {kind = ..., text = ...}.
---------------------------------------------------------------------------------------------------------
local Bridge = {}
Bridge.__index = Bridge

function Bridge.new(http)
	return setmetatable({ http = http }, Bridge)
end

local function classify_error(message)
	local lower = string.lower(text_of(message))
	if string.find(lower, "not enabled", 1, true) then
		return { kind = "http_disabled", text = FAILURE_TEXTS.http_disabled }
	end
	if string.find(lower, "connectfail", 1, true) or string.find(lower, "connection refused", 1, true) then
		return { kind = "bridge_down" }
	end
	if string.find(lower, "timedout", 1, true) or string.find(lower, "timed out", 1, true) then
		return { kind = "timeout", text = FAILURE_TEXTS.timeout }
	end
	return { kind = "network", text = FAILURE_TEXTS.network .. text_of(message) }
end

-- One request; returns the decoded JSON object, or nil and a failure.
function Bridge:call(method, path, body)
	local http = self.http
	local request = { Url = BRIDGE_URL .. path, Method = method }
	if body ~= nil then
		request.Headers = { ["Content-Type"] = "application/json" }
		request.Body = http:JSONEncode(body)
	end
	local sent, response = pcall(function()
		return http:RequestAsync(request)
	end)
	if not sent then
		return nil, classify_error(response)
	end
	local decoded, answer = pcall(function()
		return http:JSONDecode(response.Body)
	end)
	if not decoded or type(answer) ~= "table" then
		answer = nil
	end
	if not response.Success then
		local detail = answer and answer.detail
		if type(detail) ~= "string" then
			detail = "HTTP " .. text_of(response.StatusCode)
		end
		return nil, { kind = "refused", status = response.StatusCode, text = FAILURE_TEXTS.refused .. detail }
	end
	if answer == nil or answer.ok ~= true then
		return nil, { kind = "bad_answer", text = FAILURE_TEXTS.bad_answer }
	end
	return answer
end

local function is_array(value)
	return type(value) == "table"
end

local function valid_job(job)
	return type(job) == "table"
		and type(job.id) == "string"
		and string.find(job.id, "^%x+$") ~= nil
		and type(job.assetId) == "string"
		and string.find(job.assetId, "^%d+$") ~= nil
		and type(job.displayName) == "string"
		and type(job.scale) == "number"
		and is_array(job.materials)
		and is_array(job.animations)
end

-- The poll: returns {job = job or nil, strings = ..., locale = ..., zelvoConnected = ..., bridgePath = ...}.
function Bridge:poll(studio_locale, heartbeat_only)
	local path = "/api/studio/jobs/next?protocol=" .. PROTOCOL
	if studio_locale ~= nil and studio_locale ~= "" then
		path = path .. "&studioLocale=" .. url_encode(studio_locale)
	end
	if heartbeat_only then
		path = path .. "&heartbeatOnly=true"
	end
	local answer, failure = self:call("GET", path)
	if answer == nil then
		return nil, failure
	end
	if type(answer.strings) ~= "table" or (answer.job ~= nil and not valid_job(answer.job)) then
		return nil, { kind = "bad_answer", text = FAILURE_TEXTS.bad_answer }
	end
	local strings = {}
	for key, fallback in pairs(FALLBACK_STRINGS) do
		local value = answer.strings[key]
		strings[key] = type(value) == "string" and value or fallback
	end
	return {
		job = answer.job,
		strings = strings,
		locale = type(answer.locale) == "string" and answer.locale or nil,
		zelvoConnected = answer.zelvoConnected == true,
		bridgePath = type(answer.bridgeExecutablePath) == "string" and answer.bridgeExecutablePath or "",
	}
end

function Bridge:complete(job_id, success, message)
	local answer, failure = self:call("POST", "/api/studio/jobs/" .. job_id .. "/complete",
		{ success = success, message = message })
	return answer ~= nil, failure
end

-- Asks the bridge to bring its window to the front; returns the bridge's message or the failure's text.
function Bridge:show_app()
	local answer, failure = self:call("POST", "/api/studio/app/show")
	if answer == nil then
		return failure.text or FALLBACK_STRINGS.plugin_unavailable
	end
	if type(answer.message) ~= "string" then
		return FAILURE_TEXTS.bad_answer
	end
	return answer.message
end

---------------------------------------------------------------------------------------------------------
-- Insertion: one job's model, materials and clips, built with the services in `env`.
---------------------------------------------------------------------------------------------------------
local Insert = {}

local function load_asset(env, asset_id)
	local ok, objects = pcall(function()
		return env.get_objects("rbxassetid://" .. asset_id)
	end)
	if ok and type(objects) == "table" and objects[1] ~= nil then
		return objects
	end
	local first_error = ok and "no objects" or text_of(objects)
	local loaded, container = pcall(function()
		return env.InsertService:LoadAsset(tonumber(asset_id))
	end)
	if not loaded then
		error("Roblox Studio could not load asset " .. asset_id .. " (" .. first_error .. "; " .. text_of(container)
			.. "). Check that the upload finished and that your account may use it.", 0)
	end
	return container:GetChildren()
end

-- The loaded objects as one Model: a lone Model is used as it is, anything else is wrapped.
local function as_model(env, objects)
	if objects[2] == nil and objects[1]:IsA("Model") then
		return objects[1]
	end
	local model = env.Instance.new("Model")
	for _, object in ipairs(objects) do
		object.Parent = model
	end
	return model
end

local function mesh_parts(model)
	local parts = {}
	for _, item in ipairs(model:GetDescendants()) do
		if item:IsA("MeshPart") then
			parts[#parts + 1] = item
		end
	end
	return parts
end

local ALPHA_MODES = { BLEND = "Transparency", MASK = "Transparency" }

local function apply_surface(env, part, entry)
	local textures = entry.textures
	local ok = pcall(function()
		for _, old in ipairs(part:GetChildren()) do
			if old:IsA("SurfaceAppearance") then
				old:Destroy()
			end
		end
		local surface = env.Instance.new("SurfaceAppearance")
		surface.Name = entry.name
		if textures.color then
			surface.ColorMap = "rbxassetid://" .. textures.color
		end
		if textures.normal then
			surface.NormalMap = "rbxassetid://" .. textures.normal
		end
		if textures.metalness then
			surface.MetalnessMap = "rbxassetid://" .. textures.metalness
		end
		if textures.roughness then
			surface.RoughnessMap = "rbxassetid://" .. textures.roughness
		end
		surface.AlphaMode = env.Enum.AlphaMode[ALPHA_MODES[entry.alphaMode] or "Overlay"]
		surface.Parent = part
	end)
	if not ok and textures.color then
		-- Studio refuses SurfaceAppearance maps in some places; the colour map alone still shows.
		part.TextureID = "rbxassetid://" .. textures.color
	end
end

-- Which parts each material entry lands on. A part picked by its index belongs to that material; names
-- pick only the parts that no index picked, since one mesh name can stand for several parts.
function Insert.material_targets(parts, materials)
	local targets, by_index = {}, {}
	for m, entry in ipairs(materials) do
		targets[m] = {}
		if entry.applyToAll == true then
			for _, part in ipairs(parts) do
				table.insert(targets[m], part)
			end
		elseif type(entry.meshPartIndexes) == "table" then
			for _, index in ipairs(entry.meshPartIndexes) do
				local part = type(index) == "number" and parts[index + 1] or nil
				if part ~= nil and by_index[part] == nil then
					by_index[part] = m
					table.insert(targets[m], part)
				end
			end
		end
	end
	for m, entry in ipairs(materials) do
		if entry.applyToAll ~= true and type(entry.targetNames) == "table" then
			local names = {}
			for _, name in ipairs(entry.targetNames) do
				names[name] = true
			end
			for _, part in ipairs(parts) do
				if names[part.Name] and by_index[part] == nil then
					table.insert(targets[m], part)
				end
			end
		end
	end
	return targets
end

function Insert.apply_materials(env, model, materials)
	local targets = Insert.material_targets(mesh_parts(model), materials)
	for m, entry in ipairs(materials) do
		if type(entry.textures) == "table" then
			for _, part in ipairs(targets[m]) do
				apply_surface(env, part, entry)
			end
		end
	end
end

-- The name of the top Pose: the part that carries the skeleton's bones, as the Animator matches it.
local function root_pose_name(model)
	for _, item in ipairs(model:GetDescendants()) do
		if item:IsA("Bone") then
			local holder = item.Parent
			while holder ~= nil and holder:IsA("Bone") do
				holder = holder.Parent
			end
			if holder ~= nil and holder ~= model then
				return holder.Name
			end
		end
	end
	return "HumanoidRootPart"
end

function Insert.build_sequence(env, clip, root_name)
	local Instance, Enum = env.Instance, env.Enum
	local sequence = Instance.new("KeyframeSequence")
	sequence.Name = text_of(clip.name)
	sequence.Loop = clip.looped == true
	sequence.Priority = Enum.AnimationPriority.Action
	local bones = clip.bones
	for _, frame in ipairs(clip.keyframes) do
		local keyframe = Instance.new("Keyframe")
		keyframe.Time = frame.time
		local root = Instance.new("Pose")
		root.Name = root_name
		root.Weight = 0
		root.Parent = keyframe
		local poses = {}
		for b, bone in ipairs(bones) do
			local t = frame.transforms[b]
			local pose = Instance.new("Pose")
			pose.Name = text_of(bone.name)
			pose.CFrame = env.CFrame.new(t[1], t[2], t[3], t[4], t[5], t[6], t[7])
			pose.EasingStyle = frame.easing[b] == "constant" and Enum.PoseEasingStyle.Constant
				or Enum.PoseEasingStyle.Linear
			pose.Weight = 1
			-- Bones come parents first, so a parent's pose already exists.
			pose.Parent = bone.parent >= 0 and poses[bone.parent + 1] or root
			poses[b] = pose
		end
		keyframe.Parent = sequence
	end
	return sequence
end

function Insert.add_animations(env, model, clips)
	if clips[1] == nil then
		return nil
	end
	local folder = env.Instance.new("Folder")
	folder.Name = ANIMATIONS_FOLDER
	local root_name = root_pose_name(model)
	for _, clip in ipairs(clips) do
		Insert.build_sequence(env, clip, root_name).Parent = folder
	end
	folder.Parent = model
	return folder
end

-- Puts the model in front of the camera, far enough away to see it whole.
local function place_in_view(env, model)
	local camera = env.Workspace.CurrentCamera
	if camera == nil then
		return
	end
	local size = model:GetExtentsSize()
	local distance = math.max(size.Magnitude * 1.5, 10)
	local view = camera.CFrame
	model:PivotTo(env.CFrame.new(view.Position + view.LookVector * distance))
end

-- Inserts the job's model as one undoable change. Returns the model, or raises with a user's message.
function Insert.run(env, job)
	local recording = env.ChangeHistoryService:TryBeginRecording("Insert " .. job.displayName)
	local model
	local ok, failure = pcall(function()
		model = as_model(env, load_asset(env, job.assetId))
		model.Name = job.displayName
		model.Parent = env.Workspace
		if job.scale ~= 1 then
			model:ScaleTo(model:GetScale() * job.scale)
		end
		Insert.apply_materials(env, model, job.materials)
		Insert.add_animations(env, model, job.animations)
		place_in_view(env, model)
		env.Selection:Set({ model })
	end)
	if not ok then
		if model ~= nil then
			model:Destroy()
		end
		if recording then
			env.ChangeHistoryService:FinishRecording(recording, env.Enum.FinishRecordingOperation.Cancel)
		end
		error(failure, 0)
	end
	if recording then
		env.ChangeHistoryService:FinishRecording(recording, env.Enum.FinishRecordingOperation.Commit)
	end
	return model
end

---------------------------------------------------------------------------------------------------------
-- Preview: plays a clip in edit mode, where nothing steps animations unless the plugin does.
---------------------------------------------------------------------------------------------------------
local Preview = {}
Preview.__index = Preview

function Preview.new(env)
	return setmetatable({ env = env, track = nil, connection = nil }, Preview)
end

local function animator_of(env, model)
	local humanoid = model:FindFirstChildOfClass("Humanoid")
	local holder = humanoid or model:FindFirstChildOfClass("AnimationController")
	if holder == nil then
		holder = env.Instance.new("AnimationController")
		holder.Parent = model
	end
	local animator = holder:FindFirstChildOfClass("Animator")
	if animator == nil then
		animator = env.Instance.new("Animator")
		animator.Parent = holder
	end
	return animator
end

function Preview:stop()
	if self.connection ~= nil then
		self.connection:Disconnect()
		self.connection = nil
	end
	if self.track ~= nil then
		self.track:Stop()
		self.track = nil
	end
end

-- Plays the first clip of the model; returns the clip's name, or nil when the model has none.
function Preview:play(model)
	self:stop()
	local folder = model and model:FindFirstChild(ANIMATIONS_FOLDER)
	local sequence = folder and folder:FindFirstChildOfClass("KeyframeSequence")
	if sequence == nil then
		return nil
	end
	local env = self.env
	local animation = env.Instance.new("Animation")
	animation.AnimationId = env.KeyframeSequenceProvider:RegisterKeyframeSequence(sequence)
	local animator = animator_of(env, model)
	self.track = animator:LoadAnimation(animation)
	self.track:Play()
	self.connection = env.RunService.Heartbeat:Connect(function(dt)
		animator:StepAnimations(dt)
	end)
	return sequence.Name
end

---------------------------------------------------------------------------------------------------------
-- App: the poll loop and what the widget shows. It holds no widget; View renders its state.
---------------------------------------------------------------------------------------------------------
local App = {}
App.__index = App

function App.new(env)
	local self = setmetatable({}, App)
	self.env = env
	self.bridge = Bridge.new(env.HttpService)
	self.preview = Preview.new(env)
	self.strings = FALLBACK_STRINGS
	self.auto = env.plugin:GetSetting(AUTO_SETTING) == true
	self.connection = "connecting" -- then "connected" or a failure kind
	self.failure_text = nil
	self.zelvo_connected = false
	self.bridge_path = ""
	self.handled = {} -- job id -> {success = ..., message = ..., reported = ...}
	self.last_result = nil
	self.last_model = nil
	self.notice = nil
	self.listeners = {}
	return self
end

function App:on_change(listener)
	table.insert(self.listeners, listener)
end

function App:changed()
	for _, listener in ipairs(self.listeners) do
		listener(self)
	end
end

function App:set_auto(on)
	self.auto = on
	self.env.plugin:SetSetting(AUTO_SETTING, on)
	self:changed()
end

-- Writes a connection change to the Output once, not on every failed poll.
function App:set_connection(state, text)
	if state == self.connection and text == self.failure_text then
		return
	end
	self.connection = state
	self.failure_text = text
	if state == "connected" then
		self.env.print("Zelvo Roblox Bridge: connected.")
	else
		self.env.warn("Zelvo Roblox Bridge: " .. self:status_text())
	end
end

local function studio_locale(env)
	local ok, locale = pcall(function()
		return env.LocalizationService.RobloxLocaleId
	end)
	if ok and type(locale) == "string" then
		return locale
	end
	return nil
end

function App:handle_job(job)
	local outcome = self.handled[job.id]
	if outcome == nil then
		self.inserting = true
		self:changed()
		local ok, result = pcall(Insert.run, self.env, job)
		self.inserting = false
		if ok then
			self.last_model = result
			outcome = { success = true, message = "Inserted " .. job.displayName .. "." }
		else
			outcome = { success = false, message = text_of(result) }
			self.env.warn("Zelvo Roblox Bridge: " .. outcome.message)
		end
		self.handled[job.id] = outcome
		self.last_result = { success = outcome.success, name = job.displayName, message = outcome.message }
	end
	-- A job stays on offer until its outcome is in; a report that got lost is sent again, the model never.
	if not outcome.reported then
		outcome.reported = self.bridge:complete(job.id, outcome.success, outcome.message)
	end
end

-- One poll and whatever job it brings; returns the seconds until the next poll.
function App:tick()
	local answer, failure = self.bridge:poll(studio_locale(self.env), not self.auto)
	if answer == nil then
		self:set_connection(failure.kind, failure.text)
		self:changed()
		return BACKOFF_SECONDS
	end
	self.strings = answer.strings
	self.zelvo_connected = answer.zelvoConnected
	self.bridge_path = answer.bridgePath
	self:set_connection("connected", nil)
	if answer.job ~= nil and self.auto then
		self:handle_job(answer.job)
	end
	self:changed()
	return POLL_SECONDS
end

function App:status_text()
	local s = self.strings
	if self.connection == "connecting" then
		return s.plugin_connecting
	elseif self.connection == "bridge_down" then
		return s.plugin_unavailable
	elseif self.connection ~= "connected" then
		return self.failure_text
	elseif self.inserting then
		return s.plugin_inserting
	elseif not self.auto then
		return s.plugin_connected_paused
	elseif self.zelvo_connected then
		return s.plugin_waiting_model
	end
	return s.plugin_waiting_zelvo
end

function App:result_text()
	local result = self.last_result
	if result == nil then
		return ""
	elseif result.success then
		return self.strings.plugin_inserted .. ": " .. result.name
	end
	return self.strings.plugin_import_failed .. ": " .. result.message
end

function App:show_bridge_window()
	self.notice = self.bridge:show_app()
	self:changed()
end

function App:preview_last()
	local selected = self.env.Selection:Get()[1]
	local model = selected ~= nil and selected:IsA("Model") and selected or self.last_model
	self.notice = self.preview:play(model)
	self:changed()
end

function App:run(wait)
	self.running = true
	while self.running do
		wait(self:tick())
	end
end

function App:stop()
	self.running = false
	self.preview:stop()
end

---------------------------------------------------------------------------------------------------------
-- View: the dock widget. It renders App's state and forwards clicks; it decides nothing.
---------------------------------------------------------------------------------------------------------
local View = {}

local function add(env, class, parent, order, props)
	local item = env.Instance.new(class)
	item.LayoutOrder = order
	for name, value in pairs(props) do
		item[name] = value
	end
	item.Parent = parent
	return item
end

local function label(env, parent, order)
	return add(env, "TextLabel", parent, order, {
		Size = env.UDim2.new(1, 0, 0, 0),
		AutomaticSize = env.Enum.AutomaticSize.Y,
		BackgroundTransparency = 1,
		TextWrapped = true,
		TextXAlignment = env.Enum.TextXAlignment.Left,
		Text = "",
	})
end

local function button(env, parent, order, on_click)
	local item = add(env, "TextButton", parent, order, {
		Size = env.UDim2.new(1, 0, 0, 28),
		Text = "",
	})
	item.Activated:Connect(on_click)
	return item
end

function View.mount(env, app)
	local toolbar = env.plugin:CreateToolbar("Zelvo")
	local toggle = toolbar:CreateButton("ZelvoBridge", "Zelvo Roblox Bridge", "", "Zelvo Bridge")
	local info = env.DockWidgetPluginGuiInfo.new(env.Enum.InitialDockState.Right, false, false, 320, 260, 240, 180)
	local widget = env.plugin:CreateDockWidgetPluginGui("ZelvoRobloxBridge", info)
	widget.Title = "Zelvo Roblox Bridge"
	toggle.Click:Connect(function()
		widget.Enabled = not widget.Enabled
	end)
	widget:GetPropertyChangedSignal("Enabled"):Connect(function()
		toggle:SetActive(widget.Enabled)
	end)

	local frame = add(env, "ScrollingFrame", widget, 0, {
		Size = env.UDim2.new(1, 0, 1, 0),
		AutomaticCanvasSize = env.Enum.AutomaticSize.Y,
		CanvasSize = env.UDim2.new(0, 0, 0, 0),
		BackgroundTransparency = 1,
	})
	add(env, "UIListLayout", frame, 0, { SortOrder = env.Enum.SortOrder.LayoutOrder, Padding = env.UDim.new(0, 6) })
	local view = {
		status = label(env, frame, 1),
		auto = button(env, frame, 2, function()
			app:set_auto(not app.auto)
		end),
		hint = label(env, frame, 3),
		zelvo = label(env, frame, 4),
		path = label(env, frame, 5),
		result = label(env, frame, 6),
		show = button(env, frame, 7, function()
			app:show_bridge_window()
		end),
		preview = button(env, frame, 8, function()
			app:preview_last()
		end),
		notice = label(env, frame, 9),
	}
	view.show.Text = "Zelvo Roblox Bridge ↗"
	view.preview.Text = "▶"

	local function render()
		local s = app.strings
		view.status.Text = app:status_text()
		view.auto.Text = (app.auto and "☑ " or "☐ ") .. s.plugin_auto_import
		view.hint.Text = app.auto and s.plugin_hint or s.plugin_auto_paused
		view.zelvo.Text = app.zelvo_connected and "Zelvo ✓" or "Zelvo –"
		view.path.Text = s.plugin_executable_path .. ": " .. app.bridge_path
		view.result.Text = app:result_text()
		view.notice.Text = app.notice or ""
	end
	app:on_change(render)
	render()
	return view, widget
end

---------------------------------------------------------------------------------------------------------
-- Start-up in Roblox Studio: the services the rest of the plugin is given.
---------------------------------------------------------------------------------------------------------
local function studio_env()
	return {
		plugin = plugin,
		print = print,
		warn = warn,
		Instance = Instance,
		Enum = Enum,
		CFrame = CFrame,
		UDim = UDim,
		UDim2 = UDim2,
		DockWidgetPluginGuiInfo = DockWidgetPluginGuiInfo,
		get_objects = function(url)
			return game:GetObjects(url)
		end,
		HttpService = game:GetService("HttpService"),
		InsertService = game:GetService("InsertService"),
		ChangeHistoryService = game:GetService("ChangeHistoryService"),
		Selection = game:GetService("Selection"),
		LocalizationService = game:GetService("LocalizationService"),
		KeyframeSequenceProvider = game:GetService("KeyframeSequenceProvider"),
		RunService = game:GetService("RunService"),
		Workspace = game:GetService("Workspace"),
		spawn = (task and task.spawn) or spawn,
		wait = (task and task.wait) or wait,
	}
end

local function main(env)
	local app = App.new(env)
	local view = View.mount(env, app)
	env.plugin.Unloading:Connect(function()
		app:stop()
	end)
	env.spawn(function()
		app:run(env.wait)
	end)
	return app, view
end

local Plugin = {
	PROTOCOL = PROTOCOL,
	FALLBACK_STRINGS = FALLBACK_STRINGS,
	Bridge = Bridge,
	Insert = Insert,
	App = App,
	View = View,
	main = main,
}
if plugin ~= nil then
	Plugin.app, Plugin.view = main(studio_env())
end
return Plugin
