-- Stand-ins for the Roblox Studio API surface that the Zelvo plugin uses, for lua5.1: an Instance tree
-- whose classes accept only their real members, the services, `plugin`, and the value types. HttpService
-- sends real HTTP with LuaSocket, so the plugin talks to a real bridge.
local cjson = require("cjson")
local http = require("socket.http")
local ltn12 = require("ltn12")

local M = {}

-- Value types -------------------------------------------------------------------------------------------
local Vector3 = {}
Vector3.__index = function(v, key)
	if key == "Magnitude" then
		return math.sqrt(v.X * v.X + v.Y * v.Y + v.Z * v.Z)
	end
	return Vector3[key]
end
function Vector3.new(x, y, z)
	return setmetatable({ X = x or 0, Y = y or 0, Z = z or 0 }, Vector3)
end
Vector3.__add = function(a, b)
	return Vector3.new(a.X + b.X, a.Y + b.Y, a.Z + b.Z)
end
Vector3.__mul = function(a, s)
	return Vector3.new(a.X * s, a.Y * s, a.Z * s)
end

local CFrame = {}
CFrame.__index = function(c, key)
	if key == "Position" then
		return Vector3.new(c.x, c.y, c.z)
	elseif key == "LookVector" then
		return c.look
	end
	return CFrame[key]
end
-- new(), new(position), new(x, y, z) or new(x, y, z, qx, qy, qz, qw); the mock keeps the numbers as given.
function CFrame.new(x, y, z, qx, qy, qz, qw)
	if type(x) == "table" then
		x, y, z = x.X, x.Y, x.Z
	end
	assert(qx == nil or qw ~= nil, "CFrame.new takes a position and a whole quaternion")
	return setmetatable({ x = x or 0, y = y or 0, z = z or 0, qx = qx or 0, qy = qy or 0, qz = qz or 0,
		qw = qw or 1, look = Vector3.new(0, 0, -1) }, CFrame)
end

local UDim = { new = function(scale, offset)
	return { Scale = scale, Offset = offset }
end }
local UDim2 = { new = function(xs, xo, ys, yo)
	return { X = UDim.new(xs, xo), Y = UDim.new(ys, yo) }
end }

local ENUMS = {
	AlphaMode = { "Overlay", "Transparency", "TintMask" },
	AnimationPriority = { "Idle", "Movement", "Action", "Action2", "Action3", "Action4", "Core" },
	AutomaticSize = { "None", "X", "Y", "XY" },
	FinishRecordingOperation = { "Cancel", "Commit", "Append" },
	InitialDockState = { "Top", "Bottom", "Left", "Right", "Float" },
	PoseEasingStyle = { "Linear", "Constant", "Elastic", "Cubic", "Bounce", "CubicV2" },
	SortOrder = { "LayoutOrder", "Name" },
	TextXAlignment = { "Left", "Center", "Right" },
}
local Enum = {}
for enum, items in pairs(ENUMS) do
	local set = {}
	for _, item in ipairs(items) do
		set[item] = { EnumType = enum, Name = item }
	end
	Enum[enum] = setmetatable({}, { __index = function(_, name)
		return set[name] or error(name .. " is not a valid member of Enum." .. enum, 2)
	end })
end
setmetatable(Enum, { __index = function(_, name)
	error(tostring(name) .. " is not a valid Enum", 2)
end })

-- Signals ------------------------------------------------------------------------------------------------
local function signal()
	local s = { handlers = {} }
	function s:Connect(fn)
		local entry = { fn = fn }
		table.insert(self.handlers, entry)
		return { Disconnect = function()
			entry.fn = nil
		end }
	end
	function s:Fire(...)
		for _, entry in ipairs(self.handlers) do
			if entry.fn then
				entry.fn(...)
			end
		end
	end
	return s
end

-- Instances ----------------------------------------------------------------------------------------------
-- Each class: its base class and the members a script may set (value: default).
local GUI = { Size = false, LayoutOrder = 0, BackgroundTransparency = 0, AutomaticSize = false }
local TEXT = { Text = "", TextWrapped = false, TextXAlignment = false }
local function merge(...)
	local out = {}
	for _, t in ipairs({ ... }) do
		for k, v in pairs(t) do
			out[k] = v
		end
	end
	return out
end
local CLASSES = {
	Instance = { props = { Name = "", Archivable = true } },
	PVInstance = { base = "Instance", props = {} },
	Model = { base = "PVInstance", props = { PrimaryPart = false } },
	Workspace = { base = "Model", props = { CurrentCamera = false } },
	BasePart = { base = "PVInstance", props = { CFrame = false, Size = false, Anchored = false, Transparency = 0 } },
	MeshPart = { base = "BasePart", props = { MeshId = "", TextureID = "" } },
	Camera = { base = "Instance", props = { CFrame = false } },
	Attachment = { base = "Instance", props = { CFrame = false } },
	Bone = { base = "Attachment", props = {} },
	Folder = { base = "Instance", props = {} },
	SurfaceAppearance = { base = "Instance", props = { ColorMap = "", NormalMap = "", MetalnessMap = "",
		RoughnessMap = "", AlphaMode = false } },
	KeyframeSequence = { base = "Instance", props = { Loop = true, Priority = false } },
	Keyframe = { base = "Instance", props = { Time = 0 } },
	Pose = { base = "Instance", props = { CFrame = false, EasingStyle = false, EasingDirection = false, Weight = 1 } },
	Humanoid = { base = "Instance", props = {} },
	AnimationController = { base = "Instance", props = {} },
	Animator = { base = "Instance", props = {} },
	Animation = { base = "Instance", props = { AnimationId = "" } },
	DockWidgetPluginGui = { base = "Instance", props = { Title = "", Enabled = false } },
	ScrollingFrame = { base = "Instance", props = merge(GUI, { AutomaticCanvasSize = false, CanvasSize = false }) },
	UIListLayout = { base = "Instance", props = { SortOrder = false, Padding = false, LayoutOrder = 0 } },
	TextLabel = { base = "Instance", props = merge(GUI, TEXT) },
	TextButton = { base = "Instance", props = merge(GUI, TEXT), events = { "Activated" } },
}

local function member_default(class, name)
	while class do
		local info = CLASSES[class]
		if info.props[name] ~= nil then
			return true, info.props[name]
		end
		class = info.base
	end
	return false
end

local Instance = {}
local methods = {}
local world -- the current mock world: asset behaviour, refusals, logs

local function new_instance(class)
	assert(CLASSES[class], class .. " is not a class the mocks know")
	local object = { _class = class, _props = {}, _children = {}, _events = {}, _changed = {} }
	object._props.Name = class
	for _, event in ipairs(CLASSES[class].events or {}) do
		object._events[event] = signal()
	end
	return setmetatable(object, Instance)
end

-- Fields of the mock itself start with "_"; no Roblox member does.
local function internal(key)
	return type(key) == "string" and key:sub(1, 1) == "_"
end

Instance.__index = function(object, key)
	if internal(key) then
		return nil
	elseif key == "ClassName" then
		return object._class
	elseif key == "Parent" then
		return object._parent
	elseif methods[key] then
		return methods[key]
	elseif object._events[key] then
		return object._events[key]
	end
	local known, default = member_default(object._class, key)
	if not known then
		-- Roblox also reaches children by name through indexing.
		local child = methods.FindFirstChild(object, key)
		if child then
			return child
		end
		error(tostring(key) .. " is not a valid member of " .. object._class, 2)
	end
	local value = object._props[key]
	if value == nil and default ~= false then
		return default
	end
	return value
end

Instance.__newindex = function(object, key, value)
	if internal(key) then
		rawset(object, key, value)
		return
	end
	if object._destroyed then
		error("The Parent property of " .. object._props.Name .. " is locked", 2)
	end
	if key == "Parent" then
		if object._parent then
			local siblings = object._parent._children
			for i, child in ipairs(siblings) do
				if child == object then
					table.remove(siblings, i)
					break
				end
			end
		end
		object._parent = value
		if value then
			table.insert(value._children, object)
		end
		return
	end
	if not member_default(object._class, key) then
		error(tostring(key) .. " is not a valid member of " .. object._class, 2)
	end
	if object._class == "SurfaceAppearance" and world.refuse_surface and key:find("Map$") then
		error("The current thread cannot write '" .. key .. "' (lacking capability)", 2)
	end
	object._props[key] = value
	if object._changed[key] then
		object._changed[key]:Fire()
	end
end

function Instance.new(class)
	table.insert(world.created, class)
	return new_instance(class)
end

function methods:IsA(class)
	local c = self._class
	while c do
		if c == class then
			return true
		end
		c = CLASSES[c].base
	end
	return false
end

function methods:GetChildren()
	local out = {}
	for i, child in ipairs(self._children) do
		out[i] = child
	end
	return out
end

function methods:GetDescendants()
	local out = {}
	local function walk(object)
		for _, child in ipairs(object._children) do
			table.insert(out, child)
			walk(child)
		end
	end
	walk(self)
	return out
end

function methods:FindFirstChild(name)
	for _, child in ipairs(self._children) do
		if child._props.Name == name then
			return child
		end
	end
	return nil
end

function methods:FindFirstChildOfClass(class)
	for _, child in ipairs(self._children) do
		if child._class == class then
			return child
		end
	end
	return nil
end

function methods:Destroy()
	self.Parent = nil
	self._destroyed = true
end

function methods:GetPropertyChangedSignal(name)
	self._changed[name] = self._changed[name] or signal()
	return self._changed[name]
end

-- Model: scale and pivot are recorded as numbers; the extents are those of a unit model at its scale.
function methods:GetScale()
	assert(self:IsA("Model"), "GetScale is a Model method")
	return self._scale or 1
end
function methods:ScaleTo(scale)
	assert(self:IsA("Model") and scale > 0, "ScaleTo needs a Model and a positive scale")
	self._scale = scale
end
function methods:GetExtentsSize()
	local s = self:GetScale()
	return Vector3.new(s, s, s)
end
function methods:PivotTo(cframe)
	assert(getmetatable(cframe) == CFrame, "PivotTo takes a CFrame")
	self._pivot = cframe
end

function methods:LoadAnimation(animation)
	assert(self._class == "Animator", "LoadAnimation is called on an Animator")
	local track = { animation = animation.AnimationId, playing = false }
	function track:Play()
		self.playing = true
	end
	function track:Stop()
		self.playing = false
	end
	self._tracks = self._tracks or {}
	table.insert(self._tracks, track)
	return track
end
function methods:StepAnimations(dt)
	assert(self._class == "Animator", "StepAnimations is called on an Animator")
	self._stepped = (self._stepped or 0) + dt
end

-- Builds an instance tree from {class =, name =, children = {...}}.
function M.build(spec)
	local object = new_instance(spec.class)
	object.Name = spec.name
	for _, child in ipairs(spec.children or {}) do
		M.build(child).Parent = object
	end
	return object
end

-- Services -----------------------------------------------------------------------------------------------
local function strip_nulls(value)
	if value == cjson.null then
		return nil
	end
	if type(value) == "table" then
		for k, v in pairs(value) do
			value[k] = strip_nulls(v)
		end
	end
	return value
end

local function http_service()
	local service = {}
	function service:JSONEncode(value)
		return cjson.encode(value)
	end
	function service:JSONDecode(text)
		local ok, value = pcall(cjson.decode, text)
		if not ok then
			error("Can't parse JSON", 2)
		end
		return strip_nulls(value)
	end
	-- Sends to the real bridge: the plugin's fixed address is mapped to where the test's bridge listens.
	function service:RequestAsync(request)
		assert(type(request.Url) == "string" and request.Method, "RequestAsync needs Url and Method")
		local record = { method = request.Method, url = request.Url, body = request.Body }
		table.insert(world.requests, record)
		if not world.http_enabled then
			error("Http requests are not enabled. Enable via game settings", 2)
		end
		local prefix = "http://127.0.0.1:5331/"
		assert(request.Url:sub(1, #prefix) == prefix, "the plugin calls the bridge's default address")
		local chunks = {}
		local headers = request.Headers or {}
		if request.Body then
			headers["Content-Length"] = tostring(#request.Body)
		end
		local _, code, response_headers, status_line = http.request({
			url = "http://127.0.0.1:" .. world.port .. "/" .. request.Url:sub(#prefix + 1),
			method = request.Method,
			headers = headers,
			source = request.Body and ltn12.source.string(request.Body) or nil,
			sink = ltn12.sink.table(chunks),
		})
		if type(code) ~= "number" then
			if code == "connection refused" then
				error("HttpError: ConnectFail", 2)
			elseif code == "timeout" then
				error("HttpError: Timedout", 2)
			end
			error("HttpError: " .. tostring(code), 2)
		end
		local body = table.concat(chunks)
		if body:find('"job":{', 1, true) then
			record.answer = body -- the tests compare what the plugin built with the job it was given (or sent back)
		end
		return { Success = code >= 200 and code < 300, StatusCode = code, StatusMessage = status_line,
			Headers = response_headers, Body = body }
	end
	return service
end

-- A new world for one plugin start. config: port, http_enabled, locale, settings.
function M.world(config)
	http.TIMEOUT = 30
	world = {
		port = config.port or 1,
		http_enabled = config.http_enabled ~= false,
		asset = config.asset, -- {tree = spec} or {fail = message}
		refuse_surface = false,
		requests = {},
		output = {},
		recordings = {},
		created = {},
		loaded = {},
		settings = config.settings or {},
	}
	local workspace = new_instance("Workspace")
	workspace.Name = "Workspace"
	local camera = new_instance("Camera")
	camera.CFrame = CFrame.new(0, 10, 20)
	camera.Parent = workspace
	workspace.CurrentCamera = camera

	local function load(how, id)
		table.insert(world.loaded, { how = how, id = id })
		local asset = world.asset or {}
		if asset.fail then
			error(asset.fail, 0)
		end
		return M.build(asset.tree)
	end
	local selection = { items = {} }
	function selection:Set(items)
		self.items = items
	end
	function selection:Get()
		return self.items
	end
	local recording_count = 0
	local services = {
		HttpService = http_service(),
		Workspace = workspace,
		Selection = selection,
		LocalizationService = { RobloxLocaleId = config.locale or "en-us" },
		RunService = { Heartbeat = signal() },
		InsertService = { LoadAsset = function(_, id)
			assert(type(id) == "number", "LoadAsset takes a number")
			local container = new_instance("Model")
			load("LoadAsset", tostring(id)).Parent = container
			return container
		end },
		ChangeHistoryService = {
			TryBeginRecording = function(_, name)
				recording_count = recording_count + 1
				world.recordings[recording_count] = { name = name }
				return recording_count
			end,
			FinishRecording = function(_, id, operation)
				world.recordings[id].operation = operation.Name
			end,
		},
		KeyframeSequenceProvider = { RegisterKeyframeSequence = function(_, sequence)
			assert(sequence:IsA("KeyframeSequence"))
			return "rbxtemp://" .. sequence.Name
		end },
	}
	local game = {}
	function game:GetService(name)
		return services[name] or error(name .. " is not a service the mocks know", 2)
	end
	function game:GetObjects(url)
		local id = url:match("^rbxassetid://(%d+)$")
		assert(id, "GetObjects takes an rbxassetid:// address")
		if world.asset and world.asset.objects_fail then
			error(world.asset.objects_fail, 0)
		end
		return { load("GetObjects", id) }
	end

	local plugin = { Unloading = signal(), toolbars = {} }
	function plugin:GetSetting(key)
		return world.settings[key]
	end
	function plugin:SetSetting(key, value)
		world.settings[key] = value
	end
	function plugin:CreateToolbar(name)
		local toolbar = { name = name, buttons = {} }
		function toolbar:CreateButton(id, tooltip, icon, text)
			local button = { id = id, text = text, Click = signal(), active = false }
			function button:SetActive(on)
				self.active = on
			end
			table.insert(self.buttons, button)
			return button
		end
		table.insert(self.toolbars, toolbar)
		return toolbar
	end
	function plugin:CreateDockWidgetPluginGui(id, info)
		assert(type(id) == "string" and info.kind == "DockWidgetPluginGuiInfo")
		self.widget = new_instance("DockWidgetPluginGui")
		self.widget.Name = id
		return self.widget
	end

	world.game, world.plugin, world.services = game, plugin, services
	world.globals = {
		game = game,
		plugin = plugin,
		Instance = Instance,
		Enum = Enum,
		CFrame = CFrame,
		UDim = UDim,
		UDim2 = UDim2,
		DockWidgetPluginGuiInfo = { new = function(...)
			return { kind = "DockWidgetPluginGuiInfo", args = { ... } }
		end },
		print = function(...)
			table.insert(world.output, { kind = "print", text = table.concat({ ... }, " ") })
		end,
		warn = function(...)
			table.insert(world.output, { kind = "warn", text = table.concat({ ... }, " ") })
		end,
		task = {
			spawn = function(fn)
				world.loop = fn
			end,
			wait = function()
				error("the harness drives the poll loop itself")
			end,
		},
	}
	return world
end

-- A JSON-ready picture of an instance and everything under it.
local function plain(value)
	local mt = getmetatable(value)
	if mt == CFrame then
		return { value.x, value.y, value.z, value.qx, value.qy, value.qz, value.qw }
	elseif mt == Vector3 then
		return { value.X, value.Y, value.Z }
	elseif mt == Instance then
		return value._props.Name
	elseif type(value) == "table" and value.EnumType then
		return "Enum." .. value.EnumType .. "." .. value.Name
	end
	return value
end

function M.dump(object)
	local props = {}
	for k, v in pairs(object._props) do
		if k ~= "Name" then
			props[k] = plain(v)
		end
	end
	local children = {}
	for i, child in ipairs(object._children) do
		children[i] = M.dump(child)
	end
	local out = { class = object._class, name = object._props.Name, props = props, children = children }
	if object._scale then
		out.scale = object._scale
	end
	if object._pivot then
		out.pivot = plain(object._pivot)
	end
	if object._tracks then
		out.tracks = {}
		for i, track in ipairs(object._tracks) do
			out.tracks[i] = { animation = track.animation, playing = track.playing }
		end
		out.stepped = object._stepped or 0
	end
	return out
end

return M
